#include "support/data_usage_line.h"

#include <android/log.h>

#include <cstdio>

namespace quorin {
namespace test {

// A macro, not a variable, so that the compiler checks both uses against it.
#define QUORIN_DATA_USAGE_FORMAT \
  "~SocketWrapper:dataUsage fd=%d mSendDataUasage=%lld, mrecvDataUasage=%lld"

std::optional<DataUsage> lastDataUsage(const LogCapture& log) {
  std::optional<DataUsage> found;
  for (const LogLine& line : log.lines()) {
    DataUsage usage{};
    if (sscanf(line.message.c_str(), QUORIN_DATA_USAGE_FORMAT, &usage.fd, &usage.sent,
               &usage.received) != 3) {
      continue;
    }
    // sscanf skips blanks and ignores trailing text: only a line that prints
    // back identically has the exact form.
    char reprinted[160];
    snprintf(reprinted, sizeof(reprinted), QUORIN_DATA_USAGE_FORMAT, usage.fd, usage.sent,
             usage.received);
    if (line.message == reprinted && line.priority == ANDROID_LOG_INFO) found = usage;
  }
  return found;
}

}  // namespace test
}  // namespace quorin
