// SPDX-License-Identifier: Apache-2.0
// The record that has a SocketWrapper adopt a bench's own loopback socket, so
// that the bench keeps the socket's queue, drop counter and buffer sizes.
#ifndef QUORIN_BENCH_LOOPBACK_ADOPTING_RECORD_H
#define QUORIN_BENCH_LOOPBACK_ADOPTING_RECORD_H

#include <SocketWrapper.h>

#include "testkit/address_family.h"

namespace quorin {
namespace bench {

// A record that makes a SocketWrapper adopt `fd`, a socket of `family`, as it
// is: blocking, buffer sizes untouched, not connected by the object.
Sock_param adoptingRecord(int fd, testkit::Family family);

}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_LOOPBACK_ADOPTING_RECORD_H
