// SPDX-License-Identifier: Apache-2.0
#include "support/data_usage_log.h"

#include <android/log.h>

namespace quorin {
namespace test {

std::vector<DataUsage> allDataUsage(const LogCapture& log) {
  std::vector<DataUsage> found;
  for (const LogLine& line : log.lines()) {
    const auto usage = testkit::parseDataUsage(line.message);
    if (usage.has_value() && line.priority == ANDROID_LOG_INFO) found.push_back(*usage);
  }
  return found;
}

std::optional<DataUsage> lastDataUsage(const LogCapture& log) {
  const std::vector<DataUsage> found = allDataUsage(log);
  if (found.empty()) return std::nullopt;
  return found.back();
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
