// SPDX-License-Identifier: Apache-2.0
#include "support/log_capture.h"

#include <quorin/log_sink.h>

#include <algorithm>
#include <cstdlib>

namespace quorin {
namespace test {

LogCapture::LogCapture() : mEcho(getenv("QUORIN_TEST_ECHO_LOG") != nullptr) {
  quorin_log_set_sink(&LogCapture::sink, this);
}

LogCapture::~LogCapture() { quorin_log_set_sink(nullptr, nullptr); }

void LogCapture::sink(void* context, int prio, const char* tag, const char* message) {
  auto* self = static_cast<LogCapture*>(context);
  if (self->mEcho) quorin_log_stderr_sink(nullptr, prio, tag, message);
  {
    std::lock_guard<std::mutex> lock(self->mMutex);
    self->mLines.push_back(LogLine{prio, tag, message});
  }
  self->mArrived.notify_all();
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mLines;
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<std::string> out;
  out.reserve(mLines.size());
  for (const auto& line : mLines) out.push_back(line.message);
  return out;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mMutex);
  mLines.clear();
}

size_t LogCapture::count(const std::string& message) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return static_cast<size_t>(std::count_if(mLines.begin(), mLines.end(),
                                           [&](const LogLine& l) { return l.message == message; }));
}

size_t LogCapture::countPrefix(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return static_cast<size_t>(std::count_if(mLines.begin(), mLines.end(), [&](const LogLine& l) {
    return l.message.compare(0, prefix.size(), prefix) == 0;
  }));
}

bool LogCapture::waitFor(const std::function<bool(const LogLine&)>& match,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mMutex);
  return mArrived.wait_for(lock, timeout,
                           [&] { return std::any_of(mLines.begin(), mLines.end(), match); });
}

bool LogCapture::waitForMessage(const std::string& message,
                                std::chrono::milliseconds timeout) const {
  return waitFor([&](const LogLine& l) { return l.message == message; }, timeout);
}

}  // namespace test
}  // namespace quorin
