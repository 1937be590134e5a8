#include "library_log.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace rtp_probe {
namespace {

constexpr const char* kLibraryTag = "[VT][SocketWapper]";

bool parseStatistics(const char* message, int* fd, StatisticsLine* line) {
  long long writeSize = 0;
  long long receiveSize = 0;
  const int matched = sscanf(message,
                             "IMSSOCK DEBUG fd(%d) writeCount(%u) writeFail(%u) writeSize(%lld) "
                             "receiveCount(%u) receiveSize(%lld)",
                             fd, &line->writeCount, &line->writeFail, &writeSize,
                             &line->receiveCount, &receiveSize);
  line->writeSize = writeSize;
  line->receiveSize = receiveSize;
  return matched == 6;
}

bool parseDataUsage(const char* message, int* fd, DataUsageLine* line) {
  long long sent = 0;
  long long received = 0;
  const int matched =
      sscanf(message, "~SocketWrapper:dataUsage fd=%d mSendDataUasage=%lld, mrecvDataUasage=%lld",
             fd, &sent, &received);
  line->sentBytes = sent;
  line->receivedBytes = received;
  return matched == 3;
}

}  // namespace

LibraryLog::LibraryLog(int forwardPriority)
    : mForwardPriority(forwardPriority), mPrevious(quorin_log_set_sink(sink, this)) {}

LibraryLog::~LibraryLog() { quorin_log_set_sink(mPrevious, nullptr); }

SocketCounters LibraryLog::countersOf(int fd) const {
  std::lock_guard<std::mutex> lock(mMutex);
  const auto found = mByFd.find(fd);
  return found == mByFd.end() ? SocketCounters() : found->second;
}

bool LibraryLog::parse(const char* message, int* fd, SocketCounters* into) {
  StatisticsLine statistics;
  if (parseStatistics(message, fd, &statistics)) {
    into->lastStatistics = statistics;
    return true;
  }
  DataUsageLine usage;
  if (parseDataUsage(message, fd, &usage)) {
    into->dataUsage = usage;
    return true;
  }
  return false;
}

void LibraryLog::sink(void* context, int prio, const char* tag, const char* message) {
  auto* self = static_cast<LibraryLog*>(context);
  if (strcmp(tag, kLibraryTag) == 0) {
    int fd = -1;
    SocketCounters parsed;
    if (parse(message, &fd, &parsed)) {
      std::lock_guard<std::mutex> lock(self->mMutex);
      SocketCounters& known = self->mByFd[fd];
      if (parsed.lastStatistics) known.lastStatistics = parsed.lastStatistics;
      if (parsed.dataUsage) known.dataUsage = parsed.dataUsage;
    }
  }
  if (prio >= self->mForwardPriority && self->mPrevious != nullptr) {
    self->mPrevious(nullptr, prio, tag, message);
  }
}

}  // namespace rtp_probe
