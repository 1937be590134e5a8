#ifndef QUORIN_BENCH_SUPPORT_LOOPBACK_PARAM_H
#define QUORIN_BENCH_SUPPORT_LOOPBACK_PARAM_H

#include <SocketWrapper.h>

#include <cstdint>

namespace quorin {
namespace bench {

// A record that makes the object create a blocking IPv4 socket on 127.0.0.1
// (ephemeral local port) connected to `peerPort` there, with no marks or tag.
Sock_param loopbackCreatingParam(uint16_t peerPort);

}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_SUPPORT_LOOPBACK_PARAM_H
