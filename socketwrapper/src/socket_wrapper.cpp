// The object itself: construction, destruction and the parameter record.

#include <SocketWrapper.h>

#include <cutils/qtaguid.h>

#include "receive_context.h"
#include "sw_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
      mSocketInUse(false),
      mLastSendError(0),
      mReceivedDatagrams(0),
      mTruncatedDatagrams(0),
      mEcn(0),
      mRxInfo(0),
      mRxOptionsOn(0),
      mBatchRefusals(0) {
  SW_LOGI("%s:enter", "SocketWrapper");
  memset(&mParam, 0, sizeof(mParam));
  int fds[2];
  if (pipe(fds) != 0) {
    perror("pipe");
    exit(1);
  }
  readPipe = fds[0];
  writePipe = fds[1];
  // Wake-up bytes left by stops that no pass drained pile up in the pipe; a
  // full pipe must fail the write, not block the stop forever.
  fcntl(writePipe, F_SETFL, fcntl(writePipe, F_GETFL) | O_NONBLOCK);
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
  if (mSocketInUse.load(std::memory_order_relaxed)) {
    if (qtaguid_untagSocket(mParam.sockfd) != 0) {
      SW_LOGE("Failed untagging socket %d (My UID=%d)", mParam.sockfd, static_cast<int>(geteuid()));
    }
  }
  if (mSelfCreated) {
    // Descriptor 0 is a valid socket in a process whose stdin is closed.
    SW_CHECK(mParam.sockfd >= 0, "sockfd is not greater than zero");
    close(mParam.sockfd);
  }
  close(readPipe);
  close(writePipe);
}

int SocketWrapper::setParam(Sock_param param) {
  SW_LOGI("%s:enter", "setParam");
  if (mParam.peer_port == 0) {
    // The receive thread works on the socket in force: closing or replacing
    // it underneath would leave the thread on a stale descriptor number.
    SW_CHECK(!m_bStarted.load(), "%s: first set while receiving", "setParam");
    releaseEarlierSocket();
    mParam = param;
    setSock();
    return 0;
  }
  applyLaterSet(param);
  return 0;
}

// A record with peer port 0 leaves the object unset, so the next setParam is
// again a first set, which replaces the socket in use: until its set-up has a
// socket, the object has none. A socket created by the earlier set must not
// leak; an adopted one stays its caller's.
void SocketWrapper::releaseEarlierSocket() {
  if (!mSocketInUse.load(std::memory_order_relaxed)) return;
  mSocketInUse.store(false, std::memory_order_relaxed);
  if (!mSelfCreated) return;
  if (qtaguid_untagSocket(mParam.sockfd) != 0) {
    SW_LOGE("Failed untagging socket %d (My UID=%d)", mParam.sockfd, static_cast<int>(geteuid()));
  }
  close(mParam.sockfd);
  mSelfCreated = false;
}

void SocketWrapper::applyLaterSet(const Sock_param& param) {
  SW_LOGI("%s: param change %d", "setParam", mParam.peer_port);
  if (param.peer_port != mParam.peer_port) {
    SW_LOGI("%s: peer port from %d to %d and put address", "setParam", mParam.peer_port,
            param.peer_port);
    mParam.peer_port = param.peer_port;
    memcpy(mParam.peer_ip, param.peer_ip, sizeof(mParam.peer_ip));
    setUdpConnect();
  }
  if (param.tag != mParam.tag) {
    SW_LOGI("%s: tag from 0x%x to 0x%x", "setParam", mParam.tag, param.tag);
    mParam.tag = param.tag;
    SW_LOGI("%s: RegisterSocketUserTag fd[%d] uid[%d] tag[0x%x]", "setParam", mParam.sockfd,
            mParam.uid, mParam.tag);
    if (qtaguid_untagSocket(mParam.sockfd) != 0) {
      SW_LOGE("Failed untagging socket %d (My UID=%d)", mParam.sockfd, static_cast<int>(geteuid()));
    }
    tagSocket(mParam.sockfd);
  }
}

int SocketWrapper::getParam(Sock_param* param) {
  SW_LOGI("%s:enter", "getParam");
  SW_CHECK(param != nullptr, "param is NULL");
  *param = mParam;
  return 0;
}
