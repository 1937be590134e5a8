// SPDX-License-Identifier: Apache-2.0
#include "testkit/data_usage.h"

#include "testkit/text_scanner.h"

namespace quorin {
namespace testkit {
namespace {

// The line's text between its figures, read and written from the same pieces.
constexpr char kBeforeFd[] = "~SocketWrapper:dataUsage fd=";
constexpr char kBeforeSent[] = " mSendDataUasage=";
constexpr char kBeforeReceived[] = ", mrecvDataUasage=";

}  // namespace

std::optional<DataUsage> parseDataUsage(const std::string& message) {
  DataUsage usage{};
  const bool read = TextScanner(message)
                        .literal(kBeforeFd)
                        .decimal(&usage.fd)
                        .literal(kBeforeSent)
                        .decimal(&usage.sent)
                        .literal(kBeforeReceived)
                        .decimal(&usage.received)
                        .atEnd();
  // Leading zeros read as figures too: only a line that prints back
  // identically has the exact form.
  if (!read || message != dataUsageLine(usage)) return std::nullopt;
  return usage;
}

std::string dataUsageLine(const DataUsage& usage) {
  return kBeforeFd + std::to_string(usage.fd) + kBeforeSent + std::to_string(usage.sent) +
         kBeforeReceived + std::to_string(usage.received);
}

}  // namespace testkit
}  // namespace quorin
