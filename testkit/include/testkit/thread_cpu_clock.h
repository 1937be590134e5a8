// SPDX-License-Identifier: Apache-2.0
// The CPU time of one thread: the clock is taken on that thread, and read
// there or from any other thread while it lives. An untaken clock reads the
// calling thread's own CPU time.
#ifndef QUORIN_TESTKIT_THREAD_CPU_CLOCK_H
#define QUORIN_TESTKIT_THREAD_CPU_CLOCK_H

#include <sys/types.h>
#include <time.h>

#include <cstdint>

namespace quorin {
namespace testkit {

class ThreadCpuClock {
 public:
  // From now on the clock is the calling thread's, wherever it is read.
  void takeCallingThread();
  // From now on the clock is that of thread `tid` of this process (for
  // instance one that testkit's thread probe found), read from anywhere.
  void takeThread(pid_t tid);
  // CPU nanoseconds the thread has used so far. REQUIRES: the thread lives.
  int64_t nowNs() const;

 private:
  clockid_t mClock = CLOCK_THREAD_CPUTIME_ID;
};

// CPU nanoseconds the calling thread has used so far.
inline int64_t threadCpuNs() { return ThreadCpuClock().nowNs(); }

}  // namespace testkit
}  // namespace quorin

#endif  // QUORIN_TESTKIT_THREAD_CPU_CLOCK_H
