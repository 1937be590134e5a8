// Reception: the receive thread, its start and stop, and one datagram's way
// from the socket to the caller's callback.

#include <SocketWrapper.h>

#include "empty_announcements.h"
#include "error_queue.h"
#include "receive_context.h"
#include "receive_information.h"
#include "receive_pacing.h"
#include "socket_wrapper_impl.h"
#include "source_text.h"
#include "sw_log.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace quorin {
namespace sw {

// The receive thread's buffer for the next datagram, and what it receives with.
struct ReceiveSlot {
  // Kept across passes while the callback holds on to neither it nor its
  // message: a buffer nobody else references is indistinguishable from a new
  // one once reset.
  android::sp<android::ABuffer> buffer;
  // The buffer's message once the thread needed it, so that a pass takes no
  // reference of its own.
  android::sp<android::AMessage> meta;
  uint32_t rxInfo = 0;
  ArrivalFacts facts;
  SourceTexts sources;
  EmptyAnnouncements empties;
  // Each reason to rest is logged once per thread: a socket in such a state
  // stays in it.
  bool shutdownLogged = false;
  bool emptiesLogged = false;
};

// What one receive or one wait of a pass came to.
enum class PassStep : int {
  kDelivered,  // a datagram went to the callback
  kNothing,    // nothing to read, timeout, wake-up byte, or a failure that will not repeat
  kFailed,     // logged; the receive or the wait would fail again at once
};

}  // namespace sw
}  // namespace quorin

namespace {

constexpr size_t MAX_MTU_SIZE = 4096;
constexpr int kWaitTimeoutMs = 500;
constexpr size_t kPipeScratchSize = 80;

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

// The RTP sequence number: bytes 2 and 3, most significant first. Bytes the
// datagram did not carry count as 0.
int32_t sequenceNumberOf(const uint8_t* datagram, int length) {
  const uint32_t high = length > 2 ? datagram[2] : 0;
  const uint32_t low = length > 3 ? datagram[3] : 0;
  return static_cast<int32_t>((high << 8) | low);
}

// Nothing to receive right now.
bool nothingQueued(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// A descriptor closed or replaced under the object fails every pass at once.
bool descriptorGone(int error) { return error == EBADF || error == ENOTSOCK; }

// Error reports taken in one look at the queue, at most: a socket that keeps
// receiving them costs a look per pass.
constexpr size_t kReportsPerLook = 8;

void logOnce(bool* logged, const char* what) {
  if (*logged) return;
  *logged = true;
  SW_LOGW("%s:%s, waiting on the pipe alone between passes", "receiveThread", what);
}

using quorin::sw::PassStep;
using quorin::sw::ReceiveSlot;

void drainPipe(int readPipe) {
  SW_LOGI("%s:wakeup by pipe", "receiveThread");
  char scratch[kPipeScratchSize];
  const ssize_t ignored = read(readPipe, scratch, sizeof(scratch));
  (void)ignored;
}

// After a failure that would repeat at once: only a stop can end the pass
// early, so the thread neither spins nor floods the log.
void waitOnPipeAlone(int readPipe, int timeoutMs) {
  if (timeoutMs <= 0) return;
  struct pollfd pipeOnly = {readPipe, POLLIN, 0};
  const int ready = poll(&pipeOnly, 1, timeoutMs);
  if (ready > 0 && (pipeOnly.revents & (POLLIN | POLLHUP))) {
    drainPipe(readPipe);
  } else if (ready > 0 || (ready < 0 && errno != EINTR)) {
    // The pipe itself is gone: only the flag test after the pass can end it,
    // as after a wake-up byte that could not be written.
    const struct timespec rest = {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    nanosleep(&rest, nullptr);
  }
}

// MSG_TRUNC makes the result the datagram's full length, so that a datagram
// longer than the buffer is seen and counted, at no extra cost.
ssize_t receiveWithoutBlocking(int sockfd, ReceiveSlot& slot) {
  android::ABuffer* buffer = slot.buffer.get();
  if (slot.rxInfo == 0) {
    return recvfrom(sockfd, buffer->data(), buffer->size(), MSG_DONTWAIT | MSG_TRUNC, nullptr,
                    nullptr);
  }
  return quorin::sw::receiveWithFacts(sockfd, buffer->data(), buffer->size(), slot.rxInfo,
                                      &slot.facts);
}

// Reused only while nobody else holds the buffer or its message: a message
// the callback kept must stay what its datagram carried. A reused message
// loses every key, the callback's own as well.
void recycleOrRelease(ReceiveSlot& slot) {
  if (slot.buffer->getStrongCount() == 1) {
    if (slot.meta == nullptr) slot.meta = slot.buffer->meta();
    // Held by the buffer and by the slot, by nobody else.
    if (slot.meta->getStrongCount() == 2) {
      slot.meta->clear();
      slot.buffer->setRange(0, slot.buffer->capacity());
      return;
    }
  }
  slot.meta.clear();
  slot.buffer.clear();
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
      SW_LOGE("%s: create receive thread failed %s(%d)", "setRxCallBack", SW_ERRNO_ARGS(rc));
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
  mImpl->stopReceiving();
  return 0;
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
  ReceiveSlot slot;
  slot.rxInfo = mRxInfo.load(std::memory_order_relaxed);
  quorin::sw::applyReceiveOptions(sockfd, owner.mParam.protocol_version == 1, slot.rxInfo,
                                  &mRxOptionsOn);
  mReceiveBatch.store(1, std::memory_order_relaxed);
  runPasses(sockfd, slot);
  mReceiveBatch.store(0, std::memory_order_relaxed);
}

void SocketWrapper::Impl::runPasses(int sockfd, ReceiveSlot& slot) {
  const SocketWrapper& owner = mOwner;
  int64_t referenceSecond = 0;
  quorin::sw::ReceivePacing pacing;
  do {
    if (owner.mSockError.load()) return;
    logStatisticsWhenDue(&referenceSecond);
    if (slot.buffer == nullptr) slot.buffer = new android::ABuffer(MAX_MTU_SIZE);
    if (pacing.tryFirst()) {
      const PassStep tried = receiveBeforeWaiting(sockfd, slot);
      pacing.onTried(tried == PassStep::kDelivered);
      if (tried == PassStep::kFailed) waitOnPipeAlone(owner.readPipe, kWaitTimeoutMs);
      if (tried != PassStep::kNothing) continue;
    }
    const int64_t waitStart = coarseMonotonicMs();
    const PassStep waited = waitForSocketOrPipe(sockfd, slot);
    pacing.onWaited(waited == PassStep::kDelivered);
    if (waited == PassStep::kFailed) {
      waitOnPipeAlone(owner.readPipe,
                      static_cast<int>(kWaitTimeoutMs - (coarseMonotonicMs() - waitStart)));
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

// A datagram already queued needs no wait: receive it straight away.
PassStep SocketWrapper::Impl::receiveBeforeWaiting(int sockfd, ReceiveSlot& slot) {
  const ssize_t result = receiveWithoutBlocking(sockfd, slot);
  const int error = errno;
  if (result < 0) {
    // An adopted descriptor that is not a socket refuses the attempt; the
    // wait tells whether it has anything to read, and the receive after it
    // fails.
    if (nothingQueued(error) || error == ENOTSOCK) return PassStep::kNothing;
    if (error == EBADF) {
      // What a wait on a closed descriptor reports.
      SW_LOGE("%s:%s(%d)", "receiveThread", SW_ERRNO_ARGS(error));
      countReceiveFailure(error);
      return PassStep::kFailed;
    }
  }
  // A pending socket error (an ICMP report) is consumed by this receive.
  receiveFound(sockfd, slot, result, error);
  return result >= 0 ? PassStep::kDelivered : PassStep::kNothing;
}

PassStep SocketWrapper::Impl::waitForSocketOrPipe(int sockfd, ReceiveSlot& slot) {
  const int wakeup = mOwner.readPipe;
  // POLLRDHUP tells a socket shut down for reading, which a wait announces
  // as readable with nothing to read.
  struct pollfd waitSet[2] = {{sockfd, POLLIN | POLLRDHUP, 0}, {wakeup, POLLIN, 0}};
  const int ready = poll(waitSet, 2, kWaitTimeoutMs);
  if (ready == 0) return PassStep::kNothing;
  if (ready < 0) {
    const int error = errno;
    SW_LOGE("%s:%s(%d)", "receiveThread", SW_ERRNO_ARGS(error));
    // A signal is no lasting failure: wait again at once.
    return error == EINTR ? PassStep::kNothing : PassStep::kFailed;
  }
  if ((waitSet[0].revents | waitSet[1].revents) & POLLNVAL) {
    const int error = EBADF;
    SW_LOGE("%s:%s(%d)", "receiveThread", SW_ERRNO_ARGS(error));
    return PassStep::kFailed;
  }
  const short announced = waitSet[0].revents;
  if (announced & (POLLIN | POLLERR | POLLHUP | POLLRDHUP)) {
    return receiveAnnounced(sockfd, slot, announced);
  }
  if (waitSet[1].revents & (POLLIN | POLLHUP)) drainPipe(wakeup);
  return PassStep::kNothing;
}

// The datagram the wait announced may be gone already (another reader of an
// adopted socket took it, or the kernel dropped it for a bad checksum): on a
// blocking socket a plain receive would then sleep where no wake-up byte can
// end it. Nothing to read sends the pass back to the wait, unless the socket
// is in a state that the wait would announce again at once.
PassStep SocketWrapper::Impl::receiveAnnounced(int sockfd, ReceiveSlot& slot, short revents) {
  // Reports first: a pending error that the receive would also meet is then
  // counted once, from the queue.
  const bool reported = (revents & POLLERR) != 0 && takeErrorReports(sockfd, true);
  const ssize_t result = receiveWithoutBlocking(sockfd, slot);
  const int error = errno;
  if (result >= 0 || !nothingQueued(error)) {
    slot.empties.onFound();
    return receiveFound(sockfd, slot, result, error);
  }
  if (reported) {
    slot.empties.onFound();
    return PassStep::kNothing;
  }
  // Datagrams that still arrive after a shutdown are read at the next pass.
  if (revents & (POLLHUP | POLLRDHUP)) {
    logOnce(&slot.shutdownLogged, "socket shut down for reading");
    return PassStep::kFailed;
  }
  if (!slot.empties.onEmpty()) return PassStep::kNothing;
  logOnce(&slot.emptiesLogged, "readable again and again with nothing to read");
  return PassStep::kFailed;
}

// `result` and `error` are what the receive returned and left in errno.
PassStep SocketWrapper::Impl::receiveFound(int sockfd, ReceiveSlot& slot, ssize_t result,
                                           int error) {
  errno = error;
  deliverDatagram(slot, result);
  if (result >= 0) {
    mReceiveCalls.fetch_add(1, std::memory_order_relaxed);
    return result >= 1 ? PassStep::kDelivered : PassStep::kNothing;
  }
  if (descriptorGone(error)) {
    countReceiveFailure(error);
    return PassStep::kFailed;
  }
  // A socket with IP_RECVERR also queued the report behind the pending error:
  // counted from the queue, it counts once. The failed read said it already.
  if (!takeErrorReports(sockfd, false)) countReceiveFailure(error);
  return PassStep::kNothing;
}

// Takes what the error queue holds and counts its error reports, logged when
// `log` asks for it. Returns whether the queue held anything.
bool SocketWrapper::Impl::takeErrorReports(int sockfd, bool log) {
  const quorin::sw::QueuedErrors taken = quorin::sw::takeQueuedErrors(sockfd, kReportsPerLook);
  if (taken.errors != 0) {
    const int error = taken.lastError;
    if (log) {
      SW_LOGE("%s:error report %s(%d), %zu in the queue", "receiveThread", SW_ERRNO_ARGS(error),
              taken.errors);
    }
    mReceiveFailures.fetch_add(taken.errors, std::memory_order_relaxed);
    mLastReceiveError.store(error, std::memory_order_relaxed);
    // The same report is pending as the socket's error too; read, it is gone.
    int pending = 0;
    socklen_t length = sizeof(pending);
    (void)getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &pending, &length);
  }
  return taken.entries != 0;
}

void SocketWrapper::Impl::countReceiveFailure(int error) {
  mReceiveFailures.fetch_add(1, std::memory_order_relaxed);
  mLastReceiveError.store(error, std::memory_order_relaxed);
}

// `result` is what the receive returned. Receive information is recorded
// before the callback sees the buffer.
void SocketWrapper::Impl::deliverDatagram(ReceiveSlot& slot, ssize_t result) {
  android::ABuffer* buffer = slot.buffer.get();
  const int length = completeRead(buffer, result);
  if (length < 1) {
    SW_LOGE("%s:recevie empty buffer ret=%d", "receiveThread", length);
  } else {
    if (slot.rxInfo != 0) {
      if (slot.facts.controlCut) mControlTruncated.fetch_add(1, std::memory_order_relaxed);
      if (slot.meta == nullptr) slot.meta = buffer->meta();
      quorin::sw::recordFacts(slot.meta.get(), slot.rxInfo, slot.facts, result,
                              static_cast<size_t>(length), &slot.sources);
    }
    const RxCallBack callback = mOwner.mRxCb;
    if (callback != nullptr) {
      buffer->setInt32Data(sequenceNumberOf(buffer->data(), length));
      callback(mOwner.mCookie, slot.buffer);
    }
  }
  recycleOrRelease(slot);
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

int SocketWrapper::readSock(int fd, const android::sp<android::ABuffer>& buffer) {
  const ssize_t result = recvfrom(fd, buffer->data(), buffer->size(), 0, nullptr, nullptr);
  const int error = errno;
  if (result >= 0) {
    mImpl->mReceiveCalls.fetch_add(1, std::memory_order_relaxed);
  } else if (!nothingQueued(error)) {
    mImpl->countReceiveFailure(error);
  }
  errno = error;
  return mImpl->completeRead(buffer.get(), result);
}

// `result` may exceed the buffer (a receive with MSG_TRUNC): the datagram's
// tail was lost, and the buffer holds what fitted.
int SocketWrapper::Impl::completeRead(android::ABuffer* buffer, ssize_t result) {
  if (result < 0) {
    const int error = errno;
    SW_LOGE("%s: socket read failed %s(%d)", "readSock", SW_ERRNO_ARGS(error));
    return -1;
  }
  if (static_cast<size_t>(result) > buffer->size()) {
    mTruncatedDatagrams.fetch_add(1, std::memory_order_relaxed);
    result = static_cast<ssize_t>(buffer->size());
  }
  const int length = static_cast<int>(result);
  // The range keeps its offset: a caller's buffer may not start at byte 0.
  buffer->setRange(buffer->offset(), static_cast<size_t>(length));
  mOwner.mrecvDataUasage.fetch_add(length, std::memory_order_relaxed);
  mOwner.receiveCount.fetch_add(1, std::memory_order_relaxed);
  mReceivedDatagrams.fetch_add(1, std::memory_order_relaxed);
  return length;
}
