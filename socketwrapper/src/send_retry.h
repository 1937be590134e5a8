// SPDX-License-Identifier: Apache-2.0
// Sends that a signal interrupts before anything left. A blocking socket whose
// send buffer is full waits in the system call; a signal whose handler was
// installed without SA_RESTART ends that wait with EINTR. Nothing was sent, so
// it is no failed send: the call is made again at once, as often as signals
// arrive. A sendmmsg that had sent some datagrams before the signal returns
// their count instead, which the caller handles like any short batch.
#ifndef QUORIN_SOCKETWRAPPER_SEND_RETRY_H
#define QUORIN_SOCKETWRAPPER_SEND_RETRY_H

#include <cerrno>

namespace quorin {
namespace sw {

// `send` returns what its system call returns: -1 with errno set on failure.
template <typename Send>
inline auto retryInterrupted(const Send& send) -> decltype(send()) {
  for (;;) {
    const auto result = send();
    if (result >= 0 || errno != EINTR) return result;
  }
}

}  // namespace sw
}  // namespace quorin

#endif  // QUORIN_SOCKETWRAPPER_SEND_RETRY_H
