#include "support/data_usage_line.h"

#include <android/log.h>

namespace quorin {
namespace test {

std::optional<DataUsage> lastDataUsage(const LogCapture& log) {
  std::optional<DataUsage> found;
  for (const LogLine& line : log.lines()) {
    const auto usage = testkit::parseDataUsage(line.message);
    if (usage.has_value() && line.priority == ANDROID_LOG_INFO) found = usage;
  }
  return found;
}

}  // namespace test
}  // namespace quorin
