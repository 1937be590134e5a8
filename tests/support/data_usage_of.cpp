#include "support/data_usage_of.h"

namespace quorin {
namespace test {

std::vector<DataUsage> allDataUsage(const LogCapture& log) {
  std::vector<DataUsage> found;
  for (const std::string& message : log.messages()) {
    const auto usage = testkit::parseDataUsage(message);
    if (usage.has_value()) found.push_back(*usage);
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
