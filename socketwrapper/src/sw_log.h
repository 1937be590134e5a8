// SPDX-License-Identifier: Apache-2.0
// Log and assertion idioms shared by every source of the library.
#ifndef QUORIN_SOCKETWRAPPER_SW_LOG_H
#define QUORIN_SOCKETWRAPPER_SW_LOG_H

#include <android/log.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#define SW_LOG_TAG "[VT][SocketWapper]"

#define SW_LOGI(...) __android_log_print(ANDROID_LOG_INFO, SW_LOG_TAG, __VA_ARGS__)
#define SW_LOGW(...) __android_log_print(ANDROID_LOG_WARN, SW_LOG_TAG, __VA_ARGS__)
#define SW_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, SW_LOG_TAG, __VA_ARGS__)

// The assertion line alone, for failures the environment causes: the caller
// decides what follows it.
#define SW_ASSERT_LINE(fmt, ...) \
  SW_LOGE("@@@ ASSERT @@@: (%s:%d)" fmt, __FILE__, __LINE__, ##__VA_ARGS__)

// A violated precondition or a broken invariant: the assertion line, then the
// process ends. stdout is flushed first so that a caller's own output survives.
#define SW_FATAL(fmt, ...)                                   \
  do {                                                       \
    SW_ASSERT_LINE(fmt, ##__VA_ARGS__);                      \
    fflush(stdout);                                          \
    __android_log_assert(nullptr, SW_LOG_TAG, "ASSERT!!!!"); \
  } while (0)

#define SW_CHECK(condition, fmt, ...) \
  do {                                \
    if (!(condition)) {               \
      SW_FATAL(fmt, ##__VA_ARGS__);   \
    }                                 \
  } while (0)

namespace quorin {
namespace sw {

// The system's text for an error number, as strerror gives it, but safe to
// build on several threads at once: strerror may hand every thread the same
// static buffer. Lives as long as the full expression that made it.
class ErrorText {
 public:
  explicit ErrorText(int error) : mText(strerror_r(error, mBuffer, sizeof(mBuffer))) {}
  const char* c_str() const { return mText; }

 private:
  char mBuffer[128];
  const char* mText;  // GNU strerror_r: mBuffer or a constant text.
};

}  // namespace sw
}  // namespace quorin

// The arguments of the "%s(%d)" idiom for a failed system call: the text and
// the number of `error`, which must be a plain variable (it is read twice).
#define SW_ERRNO_ARGS(error) quorin::sw::ErrorText(error).c_str(), (error)

#endif  // QUORIN_SOCKETWRAPPER_SW_LOG_H
