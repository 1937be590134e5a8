// SPDX-License-Identifier: Apache-2.0
// How every send path reports a failed system call: one error line, one
// failure counted, and the caller's result. writeSock and writeSockBatch both
// report here, and count what left through countSends, so that their lines
// and figures agree.

#include <SocketWrapper.h>

#include "socket_wrapper_impl.h"
#include "sw_log.h"

#include <cerrno>

namespace {

// The errors a caller is expected to handle; anything else is a fault.
bool isExpectedSendError(int error) {
  switch (error) {
    case EPERM:
    case EAGAIN:
    case EINVAL:
    case EMSGSIZE:
    case ENETUNREACH:
    case ECONNREFUSED:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Logs and counts one failed send call; returns the caller's result for it.
// A peer whose port is closed refuses every other send, as fast as the
// caller sends: the lines are held to one pair a second, the count is not.
int SocketWrapper::Impl::failSend(const char* function, int error) {
  countSends(0, 0, error);
  uint64_t leftOut = 0;
  if (admitLine(RepeatedLine::kSendFailed, &leftOut)) {
    SW_LOG_REPEAT(ANDROID_LOG_ERROR, leftOut, "%s: socket write failed %s(%d)", function,
                  SW_ERRNO_ARGS(error));
    if (!isExpectedSendError(error)) {
      SW_ASSERT_LINE_REPEAT(leftOut, "unexpect error_no=%d", error);
    }
  }
  return -error;
}
