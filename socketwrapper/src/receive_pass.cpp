// SPDX-License-Identifier: Apache-2.0
// One pass of the receive thread: a read, or a wait on the socket and the
// wake-up pipe and the read it announces, and what the socket said besides
// its datagrams (failures, error reports, states that keep it signalling).

#include <SocketWrapper.h>

#include "error_queue.h"
#include "receive_loop.h"
#include "socket_wrapper_impl.h"
#include "sw_log.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

using quorin::sw::descriptorGone;
using quorin::sw::kPoolSize;
using quorin::sw::kWaitTimeoutMs;
using quorin::sw::nothingQueued;
using quorin::sw::PassStep;
using quorin::sw::ReceiveLoop;

constexpr size_t kPipeScratchSize = 80;

// Error reports taken in one look at the queue, at most: a socket that keeps
// receiving them costs a look per pass.
constexpr size_t kReportsPerLook = 8;

void logOnce(bool* logged, const char* what) {
  if (*logged) return;
  *logged = true;
  SW_LOGW("%s:%s, waiting on the pipe alone between passes", "receiveThread", what);
}

void drainPipe(int readEnd) {
  SW_LOGI("%s:wakeup by pipe", "receiveThread");
  char scratch[kPipeScratchSize];
  const ssize_t ignored = read(readEnd, scratch, sizeof(scratch));
  (void)ignored;
}

}  // namespace

// What a failed read always logged, held to once a second.
void SocketWrapper::Impl::logFailedRead(int error) {
  uint64_t leftOut = 0;
  if (!admitLine(RepeatedLine::kReadFailed, &leftOut)) return;
  SW_LOG_REPEAT(ANDROID_LOG_ERROR, leftOut, "%s: socket read failed %s(%d)", "readSock",
                SW_ERRNO_ARGS(error));
  SW_LOG_REPEAT(ANDROID_LOG_ERROR, leftOut, "%s:recevie empty buffer ret=%d", "receiveThread", -1);
}

void SocketWrapper::Impl::logFailedWait(int error) {
  uint64_t leftOut = 0;
  if (!admitLine(RepeatedLine::kWaitFailed, &leftOut)) return;
  SW_LOG_REPEAT(ANDROID_LOG_ERROR, leftOut, "%s:%s(%d)", "receiveThread", SW_ERRNO_ARGS(error));
}

// After a failure that would repeat at once: only a stop can end the pass
// early, so the thread neither spins nor floods the log.
void SocketWrapper::Impl::waitOnPipeAlone(int timeoutMs) {
  if (timeoutMs <= 0) return;
  const int wakeup = mOwner.readPipe;
  struct pollfd pipeOnly = {wakeup, POLLIN, 0};
  const int ready = poll(&pipeOnly, 1, timeoutMs);
  if (ready > 0 && (pipeOnly.revents & (POLLIN | POLLHUP))) {
    drainPipe(wakeup);
  } else if (ready > 0 || (ready < 0 && errno != EINTR)) {
    // The pipe itself is gone: only the flag test after the pass can end it,
    // as after a wake-up byte that could not be written.
    const struct timespec rest = {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    nanosleep(&rest, nullptr);
  }
}

// Datagrams already queued need no wait: read them straight away.
PassStep SocketWrapper::Impl::readBeforeWaiting(int sockfd, ReceiveLoop& loop) {
  const int received = loop.read(sockfd);
  const int error = errno;
  if (received < 0) {
    // An adopted descriptor that is not a socket refuses the attempt; the
    // wait tells whether it has anything to read, and the read after it
    // fails.
    if (nothingQueued(error) || error == ENOTSOCK) return PassStep::kNothing;
    if (error == EBADF) {
      // What a wait on a closed descriptor reports.
      logFailedWait(error);
      countReceiveFailure(error);
      return PassStep::kFailed;
    }
  }
  // A pending socket error (an ICMP report) is consumed by this read.
  return readFound(sockfd, loop, received, error);
}

PassStep SocketWrapper::Impl::waitForSocketOrPipe(int sockfd, ReceiveLoop& loop) {
  const int wakeup = mOwner.readPipe;
  // POLLRDHUP tells a socket shut down for reading, which a wait announces
  // as readable with nothing to read.
  struct pollfd waitSet[2] = {{sockfd, POLLIN | POLLRDHUP, 0}, {wakeup, POLLIN, 0}};
  const int ready = poll(waitSet, 2, kWaitTimeoutMs);
  if (ready == 0) return PassStep::kNothing;
  if (ready < 0) {
    const int error = errno;
    logFailedWait(error);
    // A signal is no lasting failure: wait again at once.
    return error == EINTR ? PassStep::kNothing : PassStep::kFailed;
  }
  if ((waitSet[0].revents | waitSet[1].revents) & POLLNVAL) {
    logFailedWait(EBADF);
    return PassStep::kFailed;
  }
  const short announced = waitSet[0].revents;
  if (announced & (POLLIN | POLLERR | POLLHUP | POLLRDHUP)) {
    return readAnnounced(sockfd, loop, announced);
  }
  if (waitSet[1].revents & (POLLIN | POLLHUP)) drainPipe(wakeup);
  return PassStep::kNothing;
}

// The datagram the wait announced may be gone already (another reader of an
// adopted socket took it, or the kernel dropped it for a bad checksum): on a
// blocking socket a plain read would then sleep where no wake-up byte can
// end it. Nothing to read sends the pass back to the wait, unless the socket
// is in a state that the wait would announce again at once.
PassStep SocketWrapper::Impl::readAnnounced(int sockfd, ReceiveLoop& loop, short revents) {
  // Reports first: a pending error that the read would also meet is then
  // counted once, from the queue.
  const bool reported = (revents & POLLERR) != 0 && takeErrorReports(sockfd, true);
  const int received = loop.read(sockfd);
  const int error = errno;
  if (received >= 0 || !nothingQueued(error)) {
    loop.empties.onFound();
    return readFound(sockfd, loop, received, error);
  }
  if (reported) {
    loop.empties.onFound();
    return PassStep::kNothing;
  }
  // Datagrams that still arrive after a shutdown are read at the next pass.
  if (revents & (POLLHUP | POLLRDHUP)) {
    logOnce(&loop.shutdownLogged, "socket shut down for reading");
    return PassStep::kFailed;
  }
  if (!loop.empties.onEmpty()) return PassStep::kNothing;
  logOnce(&loop.emptiesLogged, "readable again and again with nothing to read");
  return PassStep::kFailed;
}

// `received` and `error` are what the read returned and left in errno.
PassStep SocketWrapper::Impl::readFound(int sockfd, ReceiveLoop& loop, int received, int error) {
  if (received >= 0) {
    mReceiveCalls.fetch_add(1, std::memory_order_relaxed);
    const auto datagrams = static_cast<size_t>(received);
    if (loop.coalesced == nullptr) {
      deliverSlots(loop, datagrams);
      return datagrams == kPoolSize ? PassStep::kFilled : PassStep::kDelivered;
    }
    deliverCoalesced(loop, datagrams);
    // A coalesced packet is a sender's frame: the next one, if any, is for
    // the wait to announce. A datagram on its own may have others behind it.
    return datagrams == 1 ? PassStep::kFilled : PassStep::kDelivered;
  }
  logFailedRead(error);
  if (descriptorGone(error)) {
    countReceiveFailure(error);
    return PassStep::kFailed;
  }
  // A socket with IP_RECVERR also queued the report behind the pending error:
  // counted from the queue, it counts once. The failed read said it already.
  // The kernel makes a report pending only after it queued it, so the queue
  // may be empty here because an earlier look took this very report.
  const bool queued = takeErrorReports(sockfd, false);
  if (!queued && !(loop.reportsQueued && quorin::sw::isReportedError(error))) {
    countReceiveFailure(error);
  }
  return PassStep::kNothing;
}

// Takes what the error queue holds and counts its error reports, logged when
// `log` asks for it. Returns whether the queue held anything.
bool SocketWrapper::Impl::takeErrorReports(int sockfd, bool log) {
  const quorin::sw::QueuedErrors taken = quorin::sw::takeQueuedErrors(sockfd, kReportsPerLook);
  if (taken.errors != 0) {
    const int error = taken.lastError;
    uint64_t leftOut = 0;
    if (log && admitLine(RepeatedLine::kErrorReport, &leftOut)) {
      SW_LOG_REPEAT(ANDROID_LOG_ERROR, leftOut, "%s:error report %s(%d), %zu in the queue",
                    "receiveThread", SW_ERRNO_ARGS(error), taken.errors);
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
