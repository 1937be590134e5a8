// The byte counts a SocketWrapper logs when it is destroyed:
// "~SocketWrapper:dataUsage fd=8 mSendDataUasage=6000000, mrecvDataUasage=0".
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

}  // namespace testkit
}  // namespace quorin

#endif  // QUORIN_TESTKIT_DATA_USAGE_H
