// SPDX-License-Identifier: Apache-2.0
// Ways to make the real kernel refuse one of the batch send's system calls, as
// an old kernel, a device without offload or a sandbox would: for tests and
// benchmarks that must reach every send path without anything in the library
// that picks one.
#ifndef QUORIN_TESTKIT_SEND_PATH_REFUSAL_H
#define QUORIN_TESTKIT_SEND_PATH_REFUSAL_H

#include "testkit/address_family.h"

#include <functional>
#include <string>
#include <vector>

namespace quorin {
namespace testkit {

// Turns the UDP checksum of a socket of `family` off or back on. The kernel
// cannot segment datagrams that carry none, so while it is off a segmented
// send fails with EINVAL; single datagrams still leave. An IPv6 receiver must
// accept them: see acceptWithoutChecksum. Returns 0 or the errno of the
// refused option.
int setChecksumOff(int fd, Family family, bool off);

// Lets an IPv6 socket receive datagrams sent without a checksum (IPv4 always
// does). Returns 0 or an errno.
int acceptWithoutChecksum(int fd);

struct SyscallFailure {
  long number;  // __NR_...
  int error;    // what the call fails with, without entering the kernel
};

// Runs `body` on a thread of its own on which each listed system call fails
// with its error (a seccomp filter: it binds that thread alone, and ends with
// it). Returns "" once `body` has run, or why the filter could not be set
// (then `body` has not run).
std::string runWithSyscallsFailing(const std::vector<SyscallFailure>& failures,
                                   const std::function<void()>& body);

}  // namespace testkit
}  // namespace quorin

#endif  // QUORIN_TESTKIT_SEND_PATH_REFUSAL_H
