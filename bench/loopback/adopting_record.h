// The record that has a SocketWrapper adopt a bench's own loopback socket, so
// that the bench keeps the socket's queue, drop counter and buffer sizes.
#ifndef QUORIN_BENCH_LOOPBACK_ADOPTING_RECORD_H
#define QUORIN_BENCH_LOOPBACK_ADOPTING_RECORD_H

#include <SocketWrapper.h>

namespace quorin {
namespace bench {

// A record that makes a SocketWrapper adopt `fd` (AF_INET or AF_INET6) as it
// is: blocking, buffer sizes untouched, not connected by the object.
Sock_param adoptingRecord(int fd, int family);

}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_LOOPBACK_ADOPTING_RECORD_H
