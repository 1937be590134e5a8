// SPDX-License-Identifier: Apache-2.0
// The byte counts a SocketWrapper logs when it is destroyed:
// "~SocketWrapper:dataUsage fd=8 mSendDataUasage=6000000, mrecvDataUasage=0".
// The one place that knows the line's form, both ways.
#ifndef QUORIN_TESTKIT_DATA_USAGE_H
#define QUORIN_TESTKIT_DATA_USAGE_H

#include <optional>
#include <string>

namespace quorin {
namespace testkit {

struct DataUsage {
  int fd;
  long long sent;
  long long received;
};

// The figures of `message` when it is such a line in exactly that form;
// nothing otherwise.
std::optional<DataUsage> parseDataUsage(const std::string& message);

// The line an object with these figures logs.
std::string dataUsageLine(const DataUsage& usage);

}  // namespace testkit
}  // namespace quorin

#endif  // QUORIN_TESTKIT_DATA_USAGE_H
