// libuv as a peer receiver: uv_udp_recv_start on one loop thread, with a
// fresh 4096-byte allocation per datagram as its alloc callback's usual form.
#ifndef QUORIN_BENCH_SUPPORT_PEER_LIBUV_H
#define QUORIN_BENCH_SUPPORT_PEER_LIBUV_H

#include "compare_receiver.h"

#include <memory>

namespace quorin {
namespace bench {
namespace compare {

std::unique_ptr<Receiver> makeLibuvReceiver();

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_SUPPORT_PEER_LIBUV_H
