// SPDX-License-Identifier: Apache-2.0
// The platform log stand-in: what a sink receives, the standard-error line
// form, whole lines under concurrency, and the fatal assertion.
#include <android/log.h>
#include <quorin/log_sink.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/stderr_capture.h"

#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorin {
namespace test {
namespace {

std::string escapeRegex(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([\[\]().|*+?^$\\])"), R"(\$&)");
}

// "MM-DD HH:MM:SS.mmm  PID  TID P TAG: message"
std::regex threadtimeLine(int prio, const std::string& tag, const std::string& message) {
  static const char kLetters[] = "??VDIWEF";
  return std::regex(std::string(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +)") +
                    std::to_string(getpid()) + R"( +\d+ )" + kLetters[prio] + " " +
                    escapeRegex(tag) + ": " + escapeRegex(message) + "$");
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

class PlatformLogTest : public ::testing::Test {
 protected:
  void TearDown() override { quorin_log_set_min_priority(ANDROID_LOG_VERBOSE); }
};

TEST_F(PlatformLogTest, SinkGetsPriorityTagAndExactlyFormattedMessage) {
  LogCapture log;
  const int returned = __android_log_print(ANDROID_LOG_WARN, "tag-a", "%s=%d %u 0x%x %zu %lld|\n",
                                           "v", -3, 4u, 0xbeefu, sizeof(int32_t), -5LL);
  __android_log_print(ANDROID_LOG_ERROR, "tag-b", "trailing blank ");
  const auto lines = log.lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(ANDROID_LOG_WARN, lines[0].priority);
  EXPECT_EQ("tag-a", lines[0].tag);
  EXPECT_EQ("v=-3 4 0xbeef 4 -5|\n", lines[0].message);
  EXPECT_EQ(static_cast<int>(lines[0].message.size()), returned);
  EXPECT_EQ(ANDROID_LOG_ERROR, lines[1].priority);
  EXPECT_EQ("trailing blank ", lines[1].message);
}

TEST_F(PlatformLogTest, LongMessageIsNotTruncated) {
  LogCapture log;
  const std::string longText(5000, 'x');
  __android_log_print(ANDROID_LOG_INFO, "t", "[%s]", longText.c_str());
  ASSERT_EQ(1u, log.lines().size());
  EXPECT_EQ("[" + longText + "]", log.lines()[0].message);
}

TEST_F(PlatformLogTest, LinesBelowMinimumPriorityAreDropped) {
  LogCapture log;
  quorin_log_set_min_priority(ANDROID_LOG_WARN);
  __android_log_print(ANDROID_LOG_INFO, "t", "dropped");
  __android_log_print(ANDROID_LOG_WARN, "t", "kept");
  EXPECT_EQ(std::vector<std::string>{"kept"}, log.messages());
}

TEST_F(PlatformLogTest, SetSinkReturnsThePreviousOneAndNullRestoresStderr) {
  quorin_log_sink_fn before = quorin_log_set_sink(nullptr, nullptr);
  EXPECT_EQ(&quorin_log_stderr_sink, before);
  {
    LogCapture log;
    EXPECT_NE(&quorin_log_stderr_sink, quorin_log_set_sink(nullptr, nullptr));
  }
  StderrCapture err;
  __android_log_print(ANDROID_LOG_INFO, "restored", "to stderr");
  EXPECT_NE(std::string::npos, err.text().find("restored: to stderr\n"));
}

TEST_F(PlatformLogTest, StderrLinesHaveThreadtimeFormAndOneNewline) {
  StderrCapture err;
  const struct {
    int prio;
    const char* tag;
    const char* message;
    const char* shown;
  } kCases[] = {
      {ANDROID_LOG_VERBOSE, "V-tag", "plain", "plain"},
      {ANDROID_LOG_DEBUG, "D-tag", "own newline\n", "own newline"},
      {ANDROID_LOG_INFO, "[VT][SocketWapper]", "set ToS val: 0x2e\n", "set ToS val: 0x2e"},
      {ANDROID_LOG_WARN, "W-tag", "blank ", "blank "},
      {ANDROID_LOG_ERROR, "E-tag", "error", "error"},
  };
  for (const auto& c : kCases) __android_log_print(c.prio, c.tag, "%s", c.message);
  const std::string text = err.text();
  const auto lines = splitLines(text);
  ASSERT_EQ(std::size(kCases), lines.size()) << text;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(
        std::regex_match(lines[i], threadtimeLine(kCases[i].prio, kCases[i].tag, kCases[i].shown)));
  }
  EXPECT_EQ('\n', text.back());
  EXPECT_EQ(std::string::npos, text.find("\n\n"));
}

TEST_F(PlatformLogTest, ConcurrentStderrLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 50;
  StderrCapture err(StderrCapture::Into::kPipe);
  std::vector<std::thread> writers;
  writers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Longer than a pipe's atomic write, so only the log's own lock keeps it whole.
      const std::string body(6000, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesEach; ++i) {
        __android_log_print(ANDROID_LOG_INFO, "conc", "%d:%s", t, body.c_str());
      }
    });
  }
  for (auto& writer : writers) writer.join();
  const auto lines = splitLines(err.text());
  ASSERT_EQ(static_cast<size_t>(kThreads * kLinesEach), lines.size());
  std::vector<int> perThread(kThreads, 0);
  for (const auto& line : lines) {
    const size_t start = line.find(" I conc: ");
    ASSERT_NE(std::string::npos, start) << line.substr(0, 80);
    const std::string message = line.substr(start + 9);
    ASSERT_EQ(6002u, message.size()) << message.substr(0, 80);
    const int t = message[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads && message[1] == ':');
    EXPECT_EQ(std::string(6000, static_cast<char>('a' + t)), message.substr(2));
    ++perThread[t];
  }
  for (int count : perThread) EXPECT_EQ(kLinesEach, count);
}

using PlatformLogDeathTest = PlatformLogTest;

TEST_F(PlatformLogDeathTest, AssertLogsAtFatalAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(__android_log_assert(nullptr, "dying-tag", "boom %d", 7),
              ::testing::KilledBySignal(SIGABRT), R"( F dying-tag: boom 7)");
  EXPECT_EXIT(__android_log_assert("x > 0", "dying-tag", "ASSERT!!!!"),
              ::testing::KilledBySignal(SIGABRT), R"( F dying-tag: x > 0 ASSERT!!!!)");
}

TEST_F(PlatformLogDeathTest, AssertReachesAReplacedSinkAtFatalPriority) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    quorin_log_set_sink(
        [](void*, int prio, const char* tag, const char* message) {
          fprintf(stderr, "sink prio=%d tag=%s message=%s|\n", prio, tag, message);
        },
        nullptr);
    __android_log_assert(nullptr, "T", "last words");
  };
  EXPECT_EXIT(body(), ::testing::KilledBySignal(SIGABRT),
              R"(sink prio=7 tag=T message=last words\|)");
}

}  // namespace
}  // namespace test
}  // namespace quorin
