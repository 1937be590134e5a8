// The library's own counters, read from its log lines on the way to standard
// error: the periodic statistics line of each receive thread and the byte sums
// each object logs when it is destroyed. Keyed by socket descriptor.
#ifndef QUORIN_TOOLS_RTP_PROBE_LIBRARY_LOG_H
#define QUORIN_TOOLS_RTP_PROBE_LIBRARY_LOG_H

#include <quorin/log_sink.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace rtp_probe {

struct StatisticsLine {
  uint32_t writeCount = 0;
  uint32_t writeFail = 0;
  int64_t writeSize = 0;
  uint32_t receiveCount = 0;
  int64_t receiveSize = 0;
};

struct DataUsageLine {
  int64_t sentBytes = 0;
  int64_t receivedBytes = 0;
};

struct SocketCounters {
  std::optional<StatisticsLine> lastStatistics;
  std::optional<DataUsageLine> dataUsage;
};

// Installs itself as the platform log's sink for its lifetime and hands every
// line at or above `forwardPriority` on to the sink it replaced.
class LibraryLog {
 public:
  explicit LibraryLog(int forwardPriority);
  ~LibraryLog();
  LibraryLog(const LibraryLog&) = delete;
  LibraryLog& operator=(const LibraryLog&) = delete;

  // What the lines logged so far say about the socket `fd`.
  SocketCounters countersOf(int fd) const;

  // Reads one message; false when it is neither of the two lines.
  static bool parse(const char* message, int* fd, SocketCounters* into);

 private:
  static void sink(void* context, int prio, const char* tag, const char* message);

  int mForwardPriority;
  quorin_log_sink_fn mPrevious;
  mutable std::mutex mMutex;
  std::map<int, SocketCounters> mByFd;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_LIBRARY_LOG_H
