#include "testkit/thread_cpu_clock.h"

#include <pthread.h>

namespace quorin {
namespace testkit {

void ThreadCpuClock::takeCallingThread() {
  clockid_t clock;
  if (pthread_getcpuclockid(pthread_self(), &clock) == 0) mClock = clock;
}

int64_t ThreadCpuClock::nowNs() const {
  struct timespec used;
  clock_gettime(mClock, &used);
  return static_cast<int64_t>(used.tv_sec) * 1000000000 + used.tv_nsec;
}

}  // namespace testkit
}  // namespace quorin
