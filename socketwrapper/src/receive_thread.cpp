// Reception: the receive thread, its start and stop, and one datagram's way
// from the socket to the caller's callback.

#include <SocketWrapper.h>

#include "receive_context.h"
#include "sw_log.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t MAX_MTU_SIZE = 4096;
constexpr int kWaitTimeoutMs = 500;
constexpr size_t kPipeScratchSize = 80;
// A wait that lasted this long slept: nothing was queued when it began. A
// wait that finds a datagram already queued returns well within it.
constexpr int64_t kSleptWaitNs = 3000;

// Whole seconds are all the statistics need, so the coarse wall clock (no
// hardware read) is enough.
int64_t wallClockSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec);
}

// The RTP sequence number: bytes 2 and 3, most significant first. Bytes the
// datagram did not carry count as 0.
int32_t sequenceNumberOf(const uint8_t* datagram, int length) {
  const uint32_t high = length > 2 ? datagram[2] : 0;
  const uint32_t low = length > 3 ? datagram[3] : 0;
  return static_cast<int32_t>((high << 8) | low);
}

int64_t monotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Whether the non-blocking attempt says "wait first". An adopted descriptor
// that is not a socket refuses the attempt; waiting on it keeps the pass from
// spinning, and the receive after the wait reports the failure as usual.
bool mustWaitFirst(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ENOTSOCK;
}

}  // namespace

int SocketWrapper::setRxCallBack(void* cookie, RxCallBack rx_cb) {
  SW_LOGI("%s:enter cookie=%p", "setRxCallBack", cookie);
  if (rx_cb != nullptr) {
    SW_LOGI("%s:rx_cb!=NULL, m_bStarted=%d", "setRxCallBack", m_bStarted.load() ? 1 : 0);
    SW_CHECK(!m_bStarted.load(), "rx_cb=NULL, but thread already started");
    mRxCb = rx_cb;
    mCookie = cookie;
    m_bStarted.store(true);
    const int rc = pthread_create(&mThread, nullptr, receiveThread, this);
    if (rc != 0) {
      SW_LOGE("%s: create receive thread failed %s(%d)", "setRxCallBack", strerror(rc), rc);
      m_bStarted.store(false);
      mRxCb = nullptr;
    }
    return 0;
  }
  SW_LOGI("%s:rx_cb=NULL, m_bStarted=%d", "setRxCallBack", m_bStarted.load() ? 1 : 0);
  if (!m_bStarted.load()) {
    SW_LOGI("thread already stopped");
    return 0;
  }
  SW_CHECK(!quorin::sw::isReceiveThreadOf(this),
           "setRxCallBack called from receiveThread: the callback cannot stop its own thread");
  stopReceiving();
  return 0;
}

// Flag first, byte second: a thread between its flag test and its wait finds
// the byte already there and returns from the wait at once.
void SocketWrapper::stopReceiving() {
  m_bStarted.store(false);
  SW_LOGI("%s:writePipe=%d", "setRxCallBack", writePipe);
  const ssize_t written = write(writePipe, "\n", 1);
  if (written == 1) {
    SW_LOGI("%s:wakeup success, ret=%d", "setRxCallBack", 1);
  } else {
    const int error = errno;
    SW_LOGI("%s:wakeup fail, ret=%d, %s(%d)", "setRxCallBack", static_cast<int>(written),
            strerror(error), error);
  }
  pthread_join(mThread, nullptr);
  mRxCb = nullptr;
}

void* SocketWrapper::receiveThread(void* pSelf) {
  auto* self = static_cast<SocketWrapper*>(pSelf);
  const int sockfd = self->mParam.sockfd;
  const bool hasSocket = self->mSocketInUse.load(std::memory_order_relaxed);
  SW_CHECK(!hasSocket || sockfd >= 0, "pSelf->mParam.sockfd(%d) < 0", sockfd);
  SW_LOGI("%s:enter", "receiveThread");
  self->receiveCount.store(0, std::memory_order_relaxed);
  quorin::sw::setReceiveThreadOwner(self);
  // Without a socket of its own the object has nothing to wait on.
  if (hasSocket && self->m_bStarted.load()) self->runReceivePasses(sockfd);
  quorin::sw::setReceiveThreadOwner(nullptr);
  SW_LOGI("%s:leave ERROR=%d", "receiveThread", self->mSockError.load() ? 1 : 0);
  return nullptr;
}

void SocketWrapper::runReceivePasses(int sockfd) {
  // Kept across passes while the callback does not hold on to it: a buffer
  // nobody else references is indistinguishable from a new one once reset.
  android::sp<android::ABuffer> buffer;
  int64_t referenceSecond = 0;
  // Once a wait has slept, datagrams arrive one at a time and the queue runs
  // dry after each: a receive tried before the next wait would only fail. The
  // wait returns at once when one is queued after all, so nothing is missed.
  bool waitFirst = false;
  do {
    if (mSockError.load()) return;
    const int64_t now = wallClockSeconds();
    if (referenceSecond == 0) {
      referenceSecond = now;
    } else if (now - referenceSecond >= 2) {
      logStatistics();
      referenceSecond = now;
    }
    if (buffer == nullptr) buffer = new android::ABuffer(MAX_MTU_SIZE);
    const bool received = !waitFirst && receiveQueuedOrWait(sockfd, buffer);
    if (!received) waitFirst = waitForSocketOrPipe(sockfd, buffer);
  } while (m_bStarted.load());
}

// A datagram already queued needs no wait: receive it straight away. Returns
// false only when nothing is queued and the pass must wait.
bool SocketWrapper::receiveQueuedOrWait(int sockfd, android::sp<android::ABuffer>& buffer) {
  const ssize_t result =
      recvfrom(sockfd, buffer->data(), buffer->size(), MSG_DONTWAIT, nullptr, nullptr);
  if (result >= 0) {
    deliverDatagram(buffer, completeRead(buffer.get(), result));
    return true;
  }
  const int error = errno;
  if (mustWaitFirst(error)) return false;
  if (error == EINTR) return true;
  if (error == EBADF) {
    // What a wait on a closed descriptor reports.
    SW_LOGE("%s:%s(%d)", "receiveThread", strerror(error), error);
    return true;
  }
  // A pending socket error (an ICMP report) is consumed by this receive.
  deliverDatagram(buffer, completeRead(buffer.get(), result));
  return true;
}

// Returns whether the wait slept.
bool SocketWrapper::waitForSocketOrPipe(int sockfd, android::sp<android::ABuffer>& buffer) {
  struct pollfd waitSet[2] = {{sockfd, POLLIN, 0}, {readPipe, POLLIN, 0}};
  const int64_t waitStart = monotonicNs();
  const int ready = poll(waitSet, 2, kWaitTimeoutMs);
  const bool slept = monotonicNs() - waitStart >= kSleptWaitNs;
  if (ready == 0) return slept;
  if (ready < 0) {
    const int error = errno;
    SW_LOGE("%s:%s(%d)", "receiveThread", strerror(error), error);
    return slept;
  }
  if ((waitSet[0].revents | waitSet[1].revents) & POLLNVAL) {
    SW_LOGE("%s:%s(%d)", "receiveThread", strerror(EBADF), EBADF);
    return slept;
  }
  if (waitSet[0].revents & (POLLIN | POLLERR | POLLHUP)) {
    deliverDatagram(buffer, readSock(sockfd, buffer));
  } else if (waitSet[1].revents & (POLLIN | POLLHUP)) {
    drainPipe();
  }
  return slept;
}

void SocketWrapper::deliverDatagram(android::sp<android::ABuffer>& buffer, int length) {
  if (length < 1) {
    SW_LOGE("%s:recevie empty buffer ret=%d", "receiveThread", length);
  } else if (mRxCb != nullptr) {
    buffer->setInt32Data(sequenceNumberOf(buffer->data(), length));
    mRxCb(mCookie, buffer);
  }
  if (buffer->getStrongCount() == 1) {
    buffer->setRange(0, buffer->capacity());
  } else {
    buffer.clear();
  }
}

void SocketWrapper::logStatistics() {
  SW_LOGI(
      "IMSSOCK DEBUG fd(%d) writeCount(%u) writeFail(%u) writeSize(%lld) receiveCount(%u) "
      "receiveSize(%lld)",
      mParam.sockfd, static_cast<uint32_t>(writeCount.load(std::memory_order_relaxed)),
      static_cast<uint32_t>(writeFail.load(std::memory_order_relaxed)),
      static_cast<long long>(mSendDataUasage.load(std::memory_order_relaxed)),
      receiveCount.load(std::memory_order_relaxed),
      static_cast<long long>(mrecvDataUasage.load(std::memory_order_relaxed)));
}

void SocketWrapper::drainPipe() {
  SW_LOGI("%s:wakeup by pipe", "receiveThread");
  char scratch[kPipeScratchSize];
  const ssize_t ignored = read(readPipe, scratch, sizeof(scratch));
  (void)ignored;
}

int SocketWrapper::readSock(int fd, const android::sp<android::ABuffer>& buffer) {
  return completeRead(buffer.get(),
                      recvfrom(fd, buffer->data(), buffer->size(), 0, nullptr, nullptr));
}

int SocketWrapper::completeRead(android::ABuffer* buffer, ssize_t result) {
  const int length = static_cast<int>(result);
  if (length < 0) {
    const int error = errno;
    SW_LOGE("%s: socket read failed %s(%d)", "readSock", strerror(error), error);
    return length;
  }
  SW_CHECK(static_cast<size_t>(length) <= buffer->size(),
           "ret(%d) > buffer_size(%d), MAX_MTU_SIZE(%d)", length, static_cast<int>(buffer->size()),
           static_cast<int>(MAX_MTU_SIZE));
  // The range keeps its offset: a caller's buffer may not start at byte 0.
  buffer->setRange(buffer->offset(), static_cast<size_t>(length));
  mrecvDataUasage.fetch_add(length, std::memory_order_relaxed);
  receiveCount.fetch_add(1, std::memory_order_relaxed);
  mReceivedDatagrams.fetch_add(1, std::memory_order_relaxed);
  return length;
}
