// SPDX-License-Identifier: Apache-2.0
// The object itself: construction, destruction and the parameter record.

#include <SocketWrapper.h>

#include <cutils/qtaguid.h>

#include "receive_context.h"
#include "socket_wrapper_impl.h"
#include "sw_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

SocketWrapper::SocketWrapper()
    : mRxCb(nullptr),
      mCookie(nullptr),
      m_bStarted(false),
      mSelfCreated(false),
      mThread(),
      readPipe(-1),
      writePipe(-1),
      mSendDataUasage(0),
      mrecvDataUasage(0),
      mSockError(false),
      writeCount(0),
      writeFail(0),
      receiveCount(0),
      mImpl(new Impl(*this)) {
  SW_LOGI("%s:enter", "SocketWrapper");
  memset(&mParam, 0, sizeof(mParam));
  int fds[2];
  if (pipe(fds) == 0) {
    readPipe = fds[0];
    writePipe = fds[1];
    // Wake-up bytes left by stops that no pass drained pile up in the pipe; a
    // full pipe must fail the write, not block the stop forever.
    fcntl(writePipe, F_SETFL, fcntl(writePipe, F_GETFL) | O_NONBLOCK);
  } else {
    // Out of descriptors: the host process lives on, and the object stays
    // inert, as one whose socket cannot be created does. A receive thread
    // then leaves at once, so nothing ever waits on the missing pipe.
    const int error = errno;
    SW_ASSERT_LINE("%s: pipe create failed %s(%d)", "SocketWrapper", SW_ERRNO_ARGS(error));
    mImpl->setStickyError(error);
  }
  SW_LOGI("%s: readPipe=%d, writePipe=%d", "SocketWrapper", readPipe, writePipe);
}

SocketWrapper::~SocketWrapper() {
  SW_LOGI("%s:enter", "~SocketWrapper");
  // Joining our own thread would hang, and returning would free the object
  // under the running callback: refuse loudly instead.
  SW_CHECK(!quorin::sw::isReceiveThreadOf(this),
           "~SocketWrapper called from receiveThread: the callback dropped the last reference");
  if (m_bStarted.load()) setRxCallBack(nullptr, nullptr);
  SW_LOGI("%s:dataUsage fd=%d mSendDataUasage=%lld, mrecvDataUasage=%lld", "~SocketWrapper",
          mParam.sockfd, static_cast<long long>(mSendDataUasage.load(std::memory_order_relaxed)),
          static_cast<long long>(mrecvDataUasage.load(std::memory_order_relaxed)));
  if (mImpl->mSocketInUse.load(std::memory_order_relaxed)) {
    if (qtaguid_untagSocket(mParam.sockfd) != 0) {
      SW_LOGE("Failed untagging socket %d (My UID=%d)", mParam.sockfd, static_cast<int>(geteuid()));
    }
  }
  if (mSelfCreated) {
    // Descriptor 0 is a valid socket in a process whose stdin is closed.
    SW_CHECK(mParam.sockfd >= 0, "sockfd is not greater than zero");
    close(mParam.sockfd);
  }
  if (readPipe >= 0) close(readPipe);
  if (writePipe >= 0) close(writePipe);
  delete mImpl;
}

int SocketWrapper::setParam(Sock_param param) {
  SW_LOGI("%s:enter", "setParam");
  if (mParam.peer_port == 0) {
    // The receive thread works on the socket in force: closing or replacing
    // it underneath would leave the thread on a stale descriptor number.
    SW_CHECK(!m_bStarted.load(), "%s: first set while receiving", "setParam");
    mImpl->releaseEarlierSocket();
    mParam = param;
    return mImpl->resultOf(mImpl->setUp());
  }
  return mImpl->resultOf(mImpl->applyLaterSet(param));
}

int SocketWrapper::getParam(Sock_param* param) {
  SW_LOGI("%s:enter", "getParam");
  SW_CHECK(param != nullptr, "param is NULL");
  *param = mParam;
  return 0;
}
