// The byte counts that one particular SocketWrapper logged when it was
// destroyed, for tests where several objects share one log capture.
#ifndef QUORIN_TESTS_SUPPORT_DATA_USAGE_OF_H
#define QUORIN_TESTS_SUPPORT_DATA_USAGE_OF_H

#include "support/data_usage_line.h"
#include "support/log_capture.h"

#include <optional>
#include <vector>

namespace quorin {
namespace test {

// Every "~SocketWrapper:dataUsage ..." line captured, in order.
std::vector<DataUsage> allDataUsage(const LogCapture& log);

// The last such line for descriptor `fd`; nothing when there is none.
std::optional<DataUsage> dataUsageOf(const LogCapture& log, int fd);

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_DATA_USAGE_OF_H
