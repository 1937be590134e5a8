// SPDX-License-Identifier: Apache-2.0
#include "compare/measure/clocks.h"

#include <sys/resource.h>
#include <time.h>

namespace quorin {
namespace bench {
namespace compare {
namespace {

int64_t clockNs(clockid_t clock) {
  struct timespec now;
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t timevalNs(const struct timeval& value) {
  return static_cast<int64_t>(value.tv_sec) * 1000000000 + value.tv_usec * 1000;
}

}  // namespace

int64_t monotonicNs() { return clockNs(CLOCK_MONOTONIC); }

int64_t processCpuNs() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return timevalNs(usage.ru_utime) + timevalNs(usage.ru_stime);
}

int64_t threadSleeps() {
  struct rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
