// Reads back the byte counts that a SocketWrapper logs when it is destroyed.
#ifndef QUORIN_TESTS_SUPPORT_DATA_USAGE_LINE_H
#define QUORIN_TESTS_SUPPORT_DATA_USAGE_LINE_H

#include "support/log_capture.h"
#include "testkit/data_usage.h"

#include <optional>

namespace quorin {
namespace test {

using testkit::DataUsage;

// The figures of the last "~SocketWrapper:dataUsage ..." line captured, when
// one has the exact form at informational priority; nothing otherwise.
std::optional<DataUsage> lastDataUsage(const LogCapture& log);

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_DATA_USAGE_LINE_H
