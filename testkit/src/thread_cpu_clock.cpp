// SPDX-License-Identifier: Apache-2.0
#include "testkit/thread_cpu_clock.h"

#include <pthread.h>

namespace quorin {
namespace testkit {

void ThreadCpuClock::takeCallingThread() {
  clockid_t clock;
  if (pthread_getcpuclockid(pthread_self(), &clock) == 0) mClock = clock;
}

// The kernel's clock id for a thread's scheduler CPU time, which
// pthread_getcpuclockid builds the same way from the thread's id.
void ThreadCpuClock::takeThread(pid_t tid) {
  constexpr clockid_t kPerThread = 4;
  constexpr clockid_t kScheduler = 2;
  mClock = static_cast<clockid_t>((~static_cast<unsigned>(tid)) << 3) | kPerThread | kScheduler;
}

int64_t ThreadCpuClock::nowNs() const {
  struct timespec used;
  clock_gettime(mClock, &used);
  return static_cast<int64_t>(used.tv_sec) * 1000000000 + used.tv_nsec;
}

}  // namespace testkit
}  // namespace quorin
