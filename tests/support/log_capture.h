// SPDX-License-Identifier: Apache-2.0
// Captures platform log lines for the lifetime of the object.
#ifndef QUORIN_TESTS_SUPPORT_LOG_CAPTURE_H
#define QUORIN_TESTS_SUPPORT_LOG_CAPTURE_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quorin {
namespace test {

constexpr const char* kLibraryTag = "[VT][SocketWapper]";

struct LogLine {
  int priority;
  std::string tag;
  std::string message;
};

// Installs itself as the log sink; restores the standard-error sink when
// destroyed. Lines are also echoed to stderr when QUORIN_TEST_ECHO_LOG is set.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Only the messages, in order.
  std::vector<std::string> messages() const;
  void clear();

  // Number of captured messages equal to `message`.
  size_t count(const std::string& message) const;
  // Number of captured messages that start with `prefix`.
  size_t countPrefix(const std::string& prefix) const;
  bool contains(const std::string& message) const { return count(message) > 0; }

  // Waits until some captured line satisfies `match`; false on timeout.
  bool waitFor(const std::function<bool(const LogLine&)>& match,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  bool waitForMessage(const std::string& message,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

 private:
  static void sink(void* context, int prio, const char* tag, const char* message);

  mutable std::mutex mMutex;
  mutable std::condition_variable mArrived;
  std::vector<LogLine> mLines;
  bool mEcho;
};

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_LOG_CAPTURE_H
