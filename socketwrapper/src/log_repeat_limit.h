// SPDX-License-Identifier: Apache-2.0
// Repeats of one log line, at most one a second. The data path logs what a
// stranger's datagrams and ICMP reports, or a socket that keeps failing, make
// it meet, as often as they come: written one by one, they would flood the
// platform log (hundreds of thousands of lines a second) and cost the receive
// thread more than the datagrams themselves. The counters of getStats count
// every one; the log shows the first of a second, and the next line written
// says how many were left out in between.
#ifndef QUORIN_SOCKETWRAPPER_LOG_REPEAT_LIMIT_H
#define QUORIN_SOCKETWRAPPER_LOG_REPEAT_LIMIT_H

#include "sw_log.h"

#include <atomic>
#include <cstdint>
#include <limits>

namespace quorin {
namespace sw {

// Thread-safe and lock-free: a clock read and an atomic or two per line.
class RepeatLimit {
 public:
  // The shortest time between two lines written.
  static constexpr int64_t kIntervalMs = 1000;

  // Whether a line may be written now. When it may, *leftOut is how many
  // were refused since the line written before it.
  bool admit(uint64_t* leftOut);
  // The same, at `nowMs` of a monotonic clock.
  bool admitAt(int64_t nowMs, uint64_t* leftOut);

 private:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
  std::atomic<int64_t> mLastWrittenMs{kNever};
  std::atomic<uint64_t> mLeftOut{0};
};

}  // namespace sw
}  // namespace quorin

// Writes a line that a RepeatLimit admitted: as it always read, and, when
// `leftOut` repeats were refused before it, with " [N repeats left out]"
// after it.
#define SW_LOG_REPEAT(prio, leftOut, fmt, ...)                                             \
  do {                                                                                     \
    if ((leftOut) == 0) {                                                                  \
      __android_log_print(prio, SW_LOG_TAG, fmt, ##__VA_ARGS__);                           \
    } else {                                                                               \
      __android_log_print(prio, SW_LOG_TAG, fmt " [%llu repeats left out]", ##__VA_ARGS__, \
                          static_cast<unsigned long long>(leftOut));                       \
    }                                                                                      \
  } while (0)

// The assertion line of sw_log.h, admitted the same way.
#define SW_ASSERT_LINE_REPEAT(leftOut, fmt, ...)                                               \
  SW_LOG_REPEAT(ANDROID_LOG_ERROR, leftOut, "@@@ ASSERT @@@: (%s:%d)" fmt, __FILE__, __LINE__, \
                ##__VA_ARGS__)

#endif  // QUORIN_SOCKETWRAPPER_LOG_REPEAT_LIMIT_H
