// SPDX-License-Identifier: Apache-2.0
// libuv as a peer receiver: uv_udp_recv_start on one loop thread, with a
// fresh 4096-byte allocation per datagram as its alloc callback's usual form.
#ifndef QUORIN_BENCH_COMPARE_RECEIVERS_LIBUV_RECEIVER_H
#define QUORIN_BENCH_COMPARE_RECEIVERS_LIBUV_RECEIVER_H

#include "compare/receivers/receiver.h"

#include <memory>

namespace quorin {
namespace bench {
namespace compare {

std::unique_ptr<Receiver> makeLibuvReceiver();

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_RECEIVERS_LIBUV_RECEIVER_H
