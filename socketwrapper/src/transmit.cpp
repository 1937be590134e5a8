// Transmission: one datagram per media buffer, counted and traced.

#include <SocketWrapper.h>

#include <cutils/trace.h>

#include "sw_log.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char* kTraceName = "RTS-SOCKWRP";

bool videoTracingEnabled() { return (atrace_get_enabled_tags() & ATRACE_TAG_VIDEO) != 0; }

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

int SocketWrapper::writeSock(const android::sp<android::ABuffer>& buffer) {
  if (mSockError.load()) return static_cast<int>(buffer->size());
  // Without a socket of its own the object must not send on a descriptor it
  // was never given; fail as a send on a closed one would.
  const bool hasSocket = mSocketInUse.load(std::memory_order_relaxed);
  const int sockfd = mParam.sockfd;
  if (videoTracingEnabled()) atrace_async_begin_body(kTraceName, buffer->int32Data());
  ssize_t sent = -1;
  if (hasSocket) {
    sent = sendto(sockfd, buffer->data(), buffer->size(), MSG_NOSIGNAL, nullptr, 0);
  } else {
    errno = EBADF;
  }
  const int result = static_cast<int>(sent);
  if (result >= 0) {
    countSends(1, buffer->size(), 0);
    if (videoTracingEnabled()) atrace_async_end_body(kTraceName, buffer->int32Data());
    return result;
  }
  const int error = errno;
  countSends(0, 0, error);
  SW_LOGE("%s: socket write failed %s(%d)", "writeSock", SW_ERRNO_ARGS(error));
  if (!isExpectedSendError(error)) {
    SW_ASSERT_LINE("unexpect error_no=%d", error);
  }
  return -error;
}
