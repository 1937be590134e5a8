// The loopback address of a family as a socket address: where every bench
// socket binds, connects and sends.
#ifndef QUORIN_BENCH_LOOPBACK_LOOPBACK_ADDRESS_H
#define QUORIN_BENCH_LOOPBACK_LOOPBACK_ADDRESS_H

#include <sys/socket.h>

#include <cstdint>

namespace quorin {
namespace bench {

// 127.0.0.1 (AF_INET) or ::1 (AF_INET6) with `port`, in `address`; returns the
// length to pass with it.
socklen_t loopbackAddress(int family, uint16_t port, sockaddr_storage* address);

}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_LOOPBACK_LOOPBACK_ADDRESS_H
