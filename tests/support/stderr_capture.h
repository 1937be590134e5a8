// Redirects descriptor 2 into a temporary file for the object's lifetime, so
// that a test can read what the default log sink wrote. Restores the original
// standard error when destroyed.
#ifndef QUORIN_TESTS_SUPPORT_STDERR_CAPTURE_H
#define QUORIN_TESTS_SUPPORT_STDERR_CAPTURE_H

#include <string>

namespace quorin {
namespace test {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written to descriptor 2 since construction.
  std::string text() const;

 private:
  int mSaved;
  int mFile;
};

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_STDERR_CAPTURE_H
