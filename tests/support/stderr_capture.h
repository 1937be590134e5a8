// SPDX-License-Identifier: Apache-2.0
// Redirects descriptor 2 for the object's lifetime, so that a test can read
// what the default log sink wrote. Restores the original standard error when
// destroyed.
#ifndef QUORIN_TESTS_SUPPORT_STDERR_CAPTURE_H
#define QUORIN_TESTS_SUPPORT_STDERR_CAPTURE_H

#include <mutex>
#include <string>
#include <thread>

namespace quorin {
namespace test {

class StderrCapture {
 public:
  // kFile: a temporary file. kPipe: a pipe drained by a thread of its own,
  // where a long write can be split, as when a log reader or a test runner
  // holds the other end.
  enum class Into { kFile, kPipe };

  explicit StderrCapture(Into into = Into::kFile);
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written to descriptor 2 so far. With a pipe this ends the
  // capture first (standard error is restored), so call it once, at the end.
  std::string text();

 private:
  void restore();

  Into mInto;
  int mSaved;
  int mFile;  // the temporary file, or the pipe's read end
  bool mRestored = false;
  std::thread mDrain;
  std::mutex mMutex;
  std::string mDrained;
};

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_STDERR_CAPTURE_H
