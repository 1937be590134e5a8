// SPDX-License-Identifier: Apache-2.0
// The scanner the tests and benches read figures with, and the data-usage
// line it reads: a figure out of its type's range, a sign or blank where
// digits belong, or text left over is refused, never wrapped or clamped.
#include <gtest/gtest.h>

#include "testkit/data_usage.h"
#include "testkit/text_scanner.h"

#include <climits>
#include <cstdint>
#include <string>

namespace quorin {
namespace test {
namespace {

using testkit::DataUsage;
using testkit::TextScanner;

struct DecimalCase {
  const char* text;
  bool read;        // the decimal step matched
  long long value;  // what it read, or the untouched sentinel
};

template <typename Integer>
void expectDecimals(const char* type, std::initializer_list<DecimalCase> cases) {
  constexpr Integer kUntouched = 7;
  for (const DecimalCase& c : cases) {
    Integer value = kUntouched;
    TextScanner scan(c.text);
    EXPECT_EQ(c.read, scan.decimal(&value).ok()) << type << " \"" << c.text << "\"";
    EXPECT_EQ(c.value, static_cast<long long>(value)) << type << " \"" << c.text << "\"";
  }
}

TEST(TextScannerTest, DecimalsFitTheirTypeOrFailLeavingTheValue) {
  expectDecimals<int32_t>("int32_t", {{"0", true, 0},
                                      {"2147483647", true, INT32_MAX},
                                      {"-2147483648", true, INT32_MIN},
                                      {"2147483648", false, 7},
                                      {"-2147483649", false, 7},
                                      {"+5", false, 7},
                                      {" 5", false, 7},
                                      {"-", false, 7},
                                      {"", false, 7},
                                      {"x1", false, 7}});
  expectDecimals<uint16_t>("uint16_t", {{"65535", true, 65535},
                                        {"65536", false, 7},
                                        {"-1", false, 7},
                                        {"99999999999999999999999", false, 7}});
  expectDecimals<long long>("long long", {{"9223372036854775807", true, LLONG_MAX},
                                          {"9223372036854775808", false, 7},
                                          {"12abc", true, 12}});
}

TEST(TextScannerTest, ChainsReadInOrderAndStopAtTheFirstMismatch) {
  long kib = 0;
  TextScanner status("VmRSS:\t  1234 kB\n");
  EXPECT_TRUE(status.literal("VmRSS:").blanks().decimal(&kib).literal(" kB").ok());
  EXPECT_FALSE(status.atEnd()) << "the newline is left";
  EXPECT_EQ(1234, kib);

  int first = 0;
  int second = 0;
  EXPECT_TRUE(
      TextScanner("a=1,b=2").literal("a=").decimal(&first).literal(",b=").decimal(&second).atEnd());
  EXPECT_EQ(1, first);
  EXPECT_EQ(2, second);

  // Once a step fails, later ones neither match nor write.
  first = 0;
  second = 0;
  TextScanner broken("a=1;b=2");
  EXPECT_FALSE(broken.literal("a=").decimal(&first).literal(",b=").decimal(&second).ok());
  EXPECT_EQ(1, first);
  EXPECT_EQ(0, second);
  EXPECT_FALSE(broken.literal(";b=").ok());
  EXPECT_FALSE(TextScanner("ab").literal("abc").ok()) << "a literal longer than the text";
}

TEST(TextScannerTest, DataUsageLineInExactlyItsFormOnly) {
  const DataUsage extremes{INT_MAX, LLONG_MAX, 0};
  const std::string line = testkit::dataUsageLine(extremes);
  EXPECT_EQ(
      "~SocketWrapper:dataUsage fd=2147483647 mSendDataUasage=9223372036854775807, "
      "mrecvDataUasage=0",
      line);
  const auto read = testkit::parseDataUsage(line);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(extremes.fd, read->fd);
  EXPECT_EQ(extremes.sent, read->sent);
  EXPECT_EQ(extremes.received, read->received);

  for (const char* text : {
           "~SocketWrapper:dataUsage fd=8 mSendDataUasage=6000, mrecvDataUasage=0 ",
           "~SocketWrapper:dataUsage fd=08 mSendDataUasage=6000, mrecvDataUasage=0",
           "~SocketWrapper:dataUsage fd=+8 mSendDataUasage=6000, mrecvDataUasage=0",
           "~SocketWrapper:dataUsage fd= 8 mSendDataUasage=6000, mrecvDataUasage=0",
           "~SocketWrapper:dataUsage fd=2147483648 mSendDataUasage=6000, mrecvDataUasage=0",
           "~SocketWrapper:dataUsage fd=8 mSendDataUasage=9223372036854775808, mrecvDataUasage=0",
           "~SocketWrapper:dataUsage fd=8 mSendDataUasage=6000 mrecvDataUasage=0",
           "~SocketWrapper:dataUsage fd=8 mSendDataUasage=6000, mrecvDataUasage=",
           "SocketWrapper:dataUsage fd=8 mSendDataUasage=6000, mrecvDataUasage=0",
       }) {
    EXPECT_FALSE(testkit::parseDataUsage(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace test
}  // namespace quorin
