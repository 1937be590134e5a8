// SPDX-License-Identifier: Apache-2.0
// rtp-probe's sink for its library's log, installed in the platform as the
// probe installs it and fed from several threads, as the library's receive
// thread and senders feed it.
#include <gtest/gtest.h>

#include "cli/library_log.h"
#include "testkit/text_scanner.h"

#include <android/log.h>

#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace rtp_probe {
namespace {

constexpr const char* kTag = "[VT][SocketWapper]";

std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

void logFromThreads(int threads, int rounds) {
  std::vector<std::thread> loggers;
  loggers.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    loggers.emplace_back([t, rounds] {
      for (int i = 0; i < rounds; ++i) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "info %d of %d", i, t);
        __android_log_print(ANDROID_LOG_WARN, kTag, "warn %d of %d\n", i, t);
        __android_log_print(ANDROID_LOG_ERROR, kTag, "error %d of %d\n", i, t);
        // What every probe socket without an interface logs: not counted.
        __android_log_print(ANDROID_LOG_WARN, kTag, "skip to set network_id/ifname <= 0\n");
      }
    });
  }
  for (std::thread& logger : loggers) logger.join();
}

TEST(LibraryLogTest, CountsEveryThreadsLinesAndKeepsTheFileWithinItsLimit) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  constexpr uint64_t kLimit = uint64_t{64} * 1024;
  LibraryLogSettings settings;
  settings.quiet = true;
  settings.path = ::testing::TempDir() + "probe_library_log_test.log";
  settings.maxWrittenBytes = kLimit;
  std::string problem;
  std::unique_ptr<LibraryLog> log = LibraryLog::install(settings, &problem);
  ASSERT_NE(nullptr, log) << problem;
  logFromThreads(kThreads, kRounds);

  const LibraryLogFigures figures = log->figures();
  EXPECT_EQ(uint64_t{kThreads} * kRounds, figures.warnings);
  EXPECT_EQ(uint64_t{kThreads} * kRounds, figures.errors);
  EXPECT_EQ(0u, figures.lastError.find("error ")) << figures.lastError;
  EXPECT_EQ(std::string::npos, figures.lastError.find('\n'));
  EXPECT_TRUE(log->dueLines().empty()) << "--quiet shows none";

  const std::vector<std::string> final = log->finalLines();
  ASSERT_EQ(1u, final.size());
  uint64_t leftOut = 0;
  ASSERT_TRUE(quorin::testkit::TextScanner(final[0])
                  .literal("rtp-probe: --log: ")
                  .decimal(&leftOut)
                  .literal(" more lines")
                  .ok())
      << final[0];
  ASSERT_TRUE(log->closeFile());
  log.reset();
  // The sink in force again is the platform's own.
  __android_log_print(ANDROID_LOG_INFO, kTag, "after the probe's sink");

  std::vector<std::string> lines = fileLines(settings.path);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(final[0], lines.back());
  lines.pop_back();
  // Every line, informational ones too, is in the file or counted as left out.
  EXPECT_EQ(uint64_t{kThreads} * kRounds * 4, lines.size() + leftOut);
  uint64_t bytes = 0;
  for (const std::string& line : lines) {
    bytes += line.size() + 1;
    EXPECT_NE(std::string::npos, line.find(" [VT][SocketWapper]: ")) << line;
  }
  EXPECT_LE(bytes, kLimit);
  EXPECT_GT(bytes, kLimit * 3 / 4);
  EXPECT_NE(lines.end(), std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
              return line.find(" I [VT][SocketWapper]: info 0 of ") != std::string::npos;
            }));
}

// Without --quiet the errors wait for the main thread, one line per message.
TEST(LibraryLogTest, EchoesWaitForTheMainThread) {
  std::string problem;
  std::unique_ptr<LibraryLog> log = LibraryLog::install(LibraryLogSettings(), &problem);
  ASSERT_NE(nullptr, log) << problem;
  constexpr int kThreads = 4;
  std::vector<std::thread> loggers;
  loggers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "receiveThread:recevie empty buffer ret=0");
      }
    });
  }
  for (std::thread& logger : loggers) logger.join();
  EXPECT_EQ(
      std::vector<std::string>{
          "rtp-probe: library error [VT][SocketWapper]: receiveThread:recevie empty buffer ret=0"},
      log->dueLines());
  EXPECT_EQ(std::vector<std::string>{"rtp-probe: library error [VT][SocketWapper]: "
                                     "receiveThread:recevie empty buffer ret=0 (repeated 1999 "
                                     "more times)"},
            log->finalLines());
  EXPECT_EQ(2000u, log->figures().errors);
}

// The library's last words before it ends the process must not wait for a
// main thread that will never show them.
TEST(LibraryLogDeathTest, AFatalLineComesWithTheErrorsBeforeIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct FatalCase {
    const char* name;
    bool quiet;
    const char* before;
  };
  const FatalCase cases[] = {
      {"echoing", false, "rtp-probe: library error \\[VT\\]\\[SocketWapper\\]: first set"},
      {"--quiet", true, "rtp-probe: the library's last error: first set"},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryLogSettings settings;
    settings.quiet = c.quiet;
    EXPECT_EXIT(
        {
          std::string problem;
          const std::unique_ptr<LibraryLog> log = LibraryLog::install(settings, &problem);
          __android_log_print(ANDROID_LOG_ERROR, kTag, "first set while receiving");
          __android_log_assert(nullptr, kTag, "ASSERT!!!!");
        },
        ::testing::KilledBySignal(SIGABRT),
        std::string(c.before) + " while receiving\n.* F \\[VT\\]\\[SocketWapper\\]: ASSERT!!!!");
  }
}

}  // namespace
}  // namespace rtp_probe
