#include "compare/measure/clocks.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>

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

Spread spreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  Spread spread;
  const size_t middle = values.size() / 2;
  spread.median =
      values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  spread.min = values.front();
  spread.max = values.back();
  return spread;
}

double percentileOf(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const double rank = std::ceil(fraction * static_cast<double>(values.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return values[std::min(index, values.size() - 1)];
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
