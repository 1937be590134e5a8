#include "support/data_usage_of.h"

#include <cstdio>

namespace quorin {
namespace test {

std::vector<DataUsage> allDataUsage(const LogCapture& log) {
  std::vector<DataUsage> found;
  for (const std::string& message : log.messages()) {
    DataUsage usage{};
    if (sscanf(message.c_str(),
               "~SocketWrapper:dataUsage fd=%d mSendDataUasage=%lld, mrecvDataUasage=%lld",
               &usage.fd, &usage.sent, &usage.received) == 3) {
      found.push_back(usage);
    }
  }
  return found;
}

std::optional<DataUsage> dataUsageOf(const LogCapture& log, int fd) {
  std::optional<DataUsage> last;
  for (const DataUsage& usage : allDataUsage(log)) {
    if (usage.fd == fd) last = usage;
  }
  return last;
}

}  // namespace test
}  // namespace quorin
