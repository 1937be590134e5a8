// SPDX-License-Identifier: Apache-2.0
// The echo of the library's warnings and errors: at once, then at most once a
// period per message with its repeats counted, in a bounded table.
#include <gtest/gtest.h>

#include "report/log_echo.h"

#include <string>
#include <vector>

namespace rtp_probe {
namespace {

using Lines = std::vector<std::string>;

constexpr int64_t kSecond = 1000000000;
constexpr const char* kTag = "[VT][SocketWapper]";
const std::string kRefused =
    "rtp-probe: library error [VT][SocketWapper]: writeSock: socket write failed "
    "Connection refused(111)";

void takeRefused(LogEcho& echo, int times) {
  for (int i = 0; i < times; ++i) {
    echo.take(true, kTag, "writeSock: socket write failed Connection refused(111)");
  }
}

// The library's own count of the repeats it left out, and text that only
// looks like it.
TEST(LogEchoTest, LeftOutRepeatsAreTakenOffTheLineAndCounted) {
  const struct {
    std::string line;
    uint64_t leftOut;
    std::string rest;
  } kCases[] = {
      {"readSock: socket read failed x(1) [42 repeats left out]", 42,
       "readSock: socket read failed x(1)"},
      {"readSock: socket read failed x(1)", 0, "readSock: socket read failed x(1)"},
      {"a [ repeats left out]", 0, "a [ repeats left out]"},
      {"a 7 repeats left out]", 0, "a 7 repeats left out]"},
      {"[7 repeats left out]", 0, "[7 repeats left out]"},
      {"a [123456789012345678901 repeats left out]", 0,
       "a [123456789012345678901 repeats left out]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    std::string text = c.line;
    EXPECT_EQ(c.leftOut, takeLeftOut(&text));
    EXPECT_EQ(c.rest, text);
  }
  // The echo shows the line as it always read, standing for what it left out.
  LogEcho echo;
  echo.take(true, kTag, "writeSock: socket write failed Connection refused(111)");
  echo.take(true, kTag,
            "writeSock: socket write failed Connection refused(111) [40 repeats left out]");
  EXPECT_EQ(Lines{kRefused}, echo.due(0));
  EXPECT_EQ(Lines{kRefused + " (repeated 41 more times)"}, echo.due(kSecond));
}

TEST(LogEchoTest, AMessageShowsAtOnceThenItsRepeatsOnceAPeriod) {
  LogEcho echo;
  takeRefused(echo, 3);
  EXPECT_EQ(Lines{kRefused}, echo.due(0));
  EXPECT_EQ(Lines{}, echo.due(kSecond / 2));
  takeRefused(echo, 1);
  EXPECT_EQ(Lines{}, echo.due(kSecond - 1));
  EXPECT_EQ(Lines{kRefused + " (repeated 3 more times)"}, echo.due(kSecond));
  takeRefused(echo, 1);
  // The period counts from the line just shown.
  EXPECT_EQ(Lines{}, echo.due(kSecond * 3 / 2));
  EXPECT_EQ(Lines{kRefused + " (repeated 1 more time)"}, echo.rest());
  EXPECT_EQ(Lines{}, echo.rest());
  EXPECT_EQ(Lines{}, echo.due(kSecond * 10));
}

TEST(LogEchoTest, TheEndTellsWhatIsLeftOfMessagesNotShownYet) {
  LogEcho echo;
  takeRefused(echo, 5);
  EXPECT_EQ((Lines{kRefused, kRefused + " (repeated 4 more times)"}), echo.rest());
}

TEST(LogEchoTest, PriorityAndTextMakeAMessageDistinct) {
  LogEcho echo;
  echo.take(true, kTag, "same text\n");
  echo.take(false, kTag, "same text\n");
  echo.take(true, kTag, "other text\n");
  echo.take(true, kTag, "same text");  // Its newline makes no other message.
  EXPECT_EQ((Lines{"rtp-probe: library error [VT][SocketWapper]: same text",
                   "rtp-probe: library warning [VT][SocketWapper]: same text",
                   "rtp-probe: library error [VT][SocketWapper]: other text"}),
            echo.due(0));
  EXPECT_EQ(Lines{"rtp-probe: library error [VT][SocketWapper]: same text (repeated 1 more time)"},
            echo.due(kSecond));
}

// 10,000 distinct messages (a stranger's doing, say): the first ones each a
// line, the rest one line of counts, no more than once a period.
TEST(LogEchoTest, MessagesPastTheTableShareOneLineOfCounts) {
  LogEcho echo(/*maxMessages=*/4, kSecond);
  for (int i = 0; i < 10000; ++i) echo.take(true, kTag, ("error " + std::to_string(i)).c_str());
  const Lines first = echo.due(0);
  ASSERT_EQ(5u, first.size());
  EXPECT_EQ("rtp-probe: library error [VT][SocketWapper]: error 3", first[3]);
  EXPECT_EQ(
      "rtp-probe: library: 9996 warnings and errors of further messages, past the 4 shown one by "
      "one (--log keeps every line)",
      first[4]);
  for (int i = 0; i < 10000; ++i) echo.take(true, kTag, ("again " + std::to_string(i)).c_str());
  EXPECT_EQ(Lines{}, echo.due(kSecond / 2));
  const Lines later = echo.due(kSecond);
  ASSERT_EQ(1u, later.size());
  EXPECT_NE(std::string::npos, later[0].find(": 10000 warnings and errors")) << later[0];
}

TEST(LogEchoTest, AnyMessageShowsAsOneLineOfBoundedLength) {
  struct TextCase {
    std::string message;
    std::string shown;
  };
  const TextCase cases[] = {
      {"plain\n", "plain"},
      {"two\nlines\r\n", "two?lines"},
      {"bell\a and \x1b[2J escape", "bell? and ?[2J escape"},
      {"caf\xc3\xa9", "caf??"},
      {std::string(400, 'x'), std::string(LogEcho::kMessageBytes, 'x') + "..."},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(c.shown, logLineText(c.message.c_str()));
  }
}

}  // namespace
}  // namespace rtp_probe
