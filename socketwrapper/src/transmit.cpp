// SPDX-License-Identifier: Apache-2.0
// Transmission: one datagram per media buffer, counted and traced.

#include <SocketWrapper.h>

#include "send_marker.h"
#include "send_retry.h"
#include "socket_wrapper_impl.h"

#include <sys/socket.h>

#include <cerrno>

int SocketWrapper::writeSock(const android::sp<android::ABuffer>& buffer) {
  if (mSockError.load()) return static_cast<int>(buffer->size());
  Impl& impl = *mImpl;
  // Without a socket of its own the object must not send on a descriptor it
  // was never given; fail as a send on a closed one would.
  const bool hasSocket = impl.mSocketInUse.load(std::memory_order_relaxed);
  const int sockfd = mParam.sockfd;
  quorin::sw::beginSendMarker(*buffer);
  ssize_t sent = -1;
  if (hasSocket) {
    android::ABuffer& datagram = *buffer;
    sent = quorin::sw::retryInterrupted([sockfd, &datagram] {
      return sendto(sockfd, datagram.data(), datagram.size(), MSG_NOSIGNAL, nullptr, 0);
    });
  } else {
    errno = EBADF;
  }
  const int result = static_cast<int>(sent);
  if (result >= 0) {
    impl.countSends(1, buffer->size(), 0);
    quorin::sw::endSendMarker(*buffer);
    return result;
  }
  return impl.failSend("writeSock", errno);
}
