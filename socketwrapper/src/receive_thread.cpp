// SPDX-License-Identifier: Apache-2.0
// Reception: the receive thread, its start and stop, and its passes: a read
// while datagrams may be queued, else a wait on the socket and the wake-up
// pipe.

#include <SocketWrapper.h>

#include "error_queue.h"
#include "receive_context.h"
#include "receive_information.h"
#include "receive_loop.h"
#include "socket_wrapper_impl.h"
#include "sw_log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

using quorin::sw::kWaitTimeoutMs;
using quorin::sw::PassStep;
using quorin::sw::ReceiveLoop;

int64_t clockMs(clockid_t clock) {
  struct timespec now;
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Whole seconds are all the statistics need, so the coarse wall clock (no
// hardware read) is enough.
int64_t wallClockSeconds() { return clockMs(CLOCK_REALTIME_COARSE) / 1000; }

// A few milliseconds of error are nothing against the 500 ms of a pass.
int64_t coarseMonotonicMs() { return clockMs(CLOCK_MONOTONIC_COARSE); }

}  // namespace

int SocketWrapper::setRxCallBack(void* cookie, RxCallBack rx_cb) {
  SW_LOGI("%s:enter cookie=%p", "setRxCallBack", cookie);
  if (rx_cb != nullptr) {
    SW_LOGI("%s:rx_cb!=NULL, m_bStarted=%d", "setRxCallBack", m_bStarted.load() ? 1 : 0);
    SW_CHECK(!m_bStarted.load(), "rx_cb=NULL, but thread already started");
    mRxCb = rx_cb;
    mCookie = cookie;
    m_bStarted.store(true);
    // Under the sticky error the thread still starts, and leaves at its
    // first pass, as it always did: only the result tells the caller.
    const int rc = pthread_create(&mThread, nullptr, receiveThread, this);
    if (rc != 0) {
      SW_LOGE("%s: create receive thread failed %s(%d)", "setRxCallBack", SW_ERRNO_ARGS(rc));
      m_bStarted.store(false);
      mRxCb = nullptr;
    }
    return mImpl->resultOf(rc);
  }
  SW_LOGI("%s:rx_cb=NULL, m_bStarted=%d", "setRxCallBack", m_bStarted.load() ? 1 : 0);
  if (!m_bStarted.load()) {
    SW_LOGI("thread already stopped");
    return mImpl->resultOf(0);
  }
  SW_CHECK(!quorin::sw::isReceiveThreadOf(this),
           "setRxCallBack called from receiveThread: the callback cannot stop its own thread");
  mImpl->stopReceiving();
  return mImpl->resultOf(0);
}

// Flag first, byte second: a thread between its flag test and its wait finds
// the byte already there and returns from the wait at once.
void SocketWrapper::Impl::stopReceiving() {
  mOwner.m_bStarted.store(false);
  SW_LOGI("%s:writePipe=%d", "setRxCallBack", mOwner.writePipe);
  const ssize_t written = write(mOwner.writePipe, "\n", 1);
  if (written == 1) {
    SW_LOGI("%s:wakeup success, ret=%d", "setRxCallBack", 1);
  } else {
    const int error = errno;
    SW_LOGI("%s:wakeup fail, ret=%d, %s(%d)", "setRxCallBack", static_cast<int>(written),
            SW_ERRNO_ARGS(error));
  }
  pthread_join(mOwner.mThread, nullptr);
  mOwner.mRxCb = nullptr;
}

void* SocketWrapper::receiveThread(void* pSelf) {
  auto* self = static_cast<SocketWrapper*>(pSelf);
  const int sockfd = self->mParam.sockfd;
  const bool hasSocket = self->mImpl->mSocketInUse.load(std::memory_order_relaxed);
  SW_CHECK(!hasSocket || sockfd >= 0, "pSelf->mParam.sockfd(%d) < 0", sockfd);
  SW_LOGI("%s:enter", "receiveThread");
  self->receiveCount.store(0, std::memory_order_relaxed);
  quorin::sw::setReceiveThreadOwner(self);
  // Without a socket of its own the object has nothing to wait on.
  if (hasSocket && self->m_bStarted.load()) self->mImpl->runReceivePasses(sockfd);
  quorin::sw::setReceiveThreadOwner(nullptr);
  SW_LOGI("%s:leave ERROR=%d", "receiveThread", self->mSockError.load() ? 1 : 0);
  return nullptr;
}

void SocketWrapper::Impl::runReceivePasses(int sockfd) {
  const SocketWrapper& owner = mOwner;
  const uint32_t rxInfo = mRxInfo.load(std::memory_order_relaxed);
  quorin::sw::applyReceiveOptions(sockfd, owner.mParam.protocol_version == 1, rxInfo,
                                  &mRxOptionsOn);
  const bool coalescing =
      quorin::sw::applyCoalescing(sockfd, mRxGro.load(std::memory_order_relaxed), &mRxGroOn);
  ReceiveLoop loop(rxInfo, coalescing);
  loop.reportsQueued = quorin::sw::queuesReports(sockfd, owner.mParam.protocol_version == 1);
  const size_t batch = coalescing ? 1 : quorin::sw::kPoolSize;
  mReceiveBatch.store(static_cast<int32_t>(batch), std::memory_order_relaxed);
  runPasses(sockfd, loop);
  mReceiveBatch.store(0, std::memory_order_relaxed);
}

// One read takes every datagram queued, up to the pool's size. A read that
// filled the pool is followed by another at once; one that brought fewer
// found the queue empty, and the pass after it waits. Datagrams a read took
// are all delivered before the flag is tested, so that a stop loses none.
void SocketWrapper::Impl::runPasses(int sockfd, ReceiveLoop& loop) {
  const SocketWrapper& owner = mOwner;
  int64_t referenceSecond = 0;
  // A new thread may find datagrams that arrived before it started.
  bool readFirst = true;
  do {
    if (owner.mSockError.load()) return;
    logStatisticsWhenDue(&referenceSecond);
    if (readFirst) {
      const PassStep read = readBeforeWaiting(sockfd, loop);
      readFirst = read == PassStep::kFilled;
      if (read == PassStep::kFailed) waitOnPipeAlone(kWaitTimeoutMs);
      if (read != PassStep::kNothing) continue;
    }
    const int64_t waitStart = coarseMonotonicMs();
    const PassStep waited = waitForSocketOrPipe(sockfd, loop);
    readFirst = waited == PassStep::kFilled;
    if (waited == PassStep::kFailed) {
      waitOnPipeAlone(static_cast<int>(kWaitTimeoutMs - (coarseMonotonicMs() - waitStart)));
    }
  } while (owner.m_bStarted.load());
}

void SocketWrapper::Impl::logStatisticsWhenDue(int64_t* referenceSecond) {
  const int64_t now = wallClockSeconds();
  if (*referenceSecond == 0) {
    *referenceSecond = now;
  } else if (now - *referenceSecond >= 2) {
    logStatistics();
    *referenceSecond = now;
  }
}

void SocketWrapper::Impl::logStatistics() {
  const SocketWrapper& owner = mOwner;
  SW_LOGI(
      "IMSSOCK DEBUG fd(%d) writeCount(%u) writeFail(%u) writeSize(%lld) receiveCount(%u) "
      "receiveSize(%lld)",
      owner.mParam.sockfd, static_cast<uint32_t>(owner.writeCount.load(std::memory_order_relaxed)),
      static_cast<uint32_t>(owner.writeFail.load(std::memory_order_relaxed)),
      static_cast<long long>(owner.mSendDataUasage.load(std::memory_order_relaxed)),
      owner.receiveCount.load(std::memory_order_relaxed),
      static_cast<long long>(owner.mrecvDataUasage.load(std::memory_order_relaxed)));
}
