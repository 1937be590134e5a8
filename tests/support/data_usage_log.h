// SPDX-License-Identifier: Apache-2.0
// The byte counts that SocketWrapper objects logged when they were destroyed,
// read back from a log capture through testkit's one parser of that line.
#ifndef QUORIN_TESTS_SUPPORT_DATA_USAGE_LOG_H
#define QUORIN_TESTS_SUPPORT_DATA_USAGE_LOG_H

#include "support/log_capture.h"
#include "testkit/data_usage.h"

#include <optional>
#include <vector>

namespace quorin {
namespace test {

using testkit::DataUsage;

// Every "~SocketWrapper:dataUsage ..." line captured in its exact form at
// informational priority, in order.
std::vector<DataUsage> allDataUsage(const LogCapture& log);

// The last such line; nothing when there is none.
std::optional<DataUsage> lastDataUsage(const LogCapture& log);

// The last such line for descriptor `fd`, for tests where several objects
// share one log capture; nothing when there is none.
std::optional<DataUsage> dataUsageOf(const LogCapture& log, int fd);

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_DATA_USAGE_LOG_H
