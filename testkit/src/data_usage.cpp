#include "testkit/data_usage.h"

#include <cstdio>

namespace quorin {
namespace testkit {

// A macro, not a variable, so that the compiler checks both uses against it.
#define QUORIN_DATA_USAGE_FORMAT \
  "~SocketWrapper:dataUsage fd=%d mSendDataUasage=%lld, mrecvDataUasage=%lld"

std::optional<DataUsage> parseDataUsage(const std::string& message) {
  DataUsage usage{};
  if (sscanf(message.c_str(), QUORIN_DATA_USAGE_FORMAT, &usage.fd, &usage.sent, &usage.received) !=
      3) {
    return std::nullopt;
  }
  // sscanf skips blanks and ignores trailing text: only a line that prints
  // back identically has the exact form.
  if (message != dataUsageLine(usage)) return std::nullopt;
  return usage;
}

std::string dataUsageLine(const DataUsage& usage) {
  char line[160];
  snprintf(line, sizeof(line), QUORIN_DATA_USAGE_FORMAT, usage.fd, usage.sent, usage.received);
  return line;
}

}  // namespace testkit
}  // namespace quorin
