// Clocks and summaries for the comparison bench: every figure it prints is a
// median with its spread over repetitions taken in the same run.
#ifndef QUORIN_BENCH_COMPARE_MEASURE_CLOCKS_H
#define QUORIN_BENCH_COMPARE_MEASURE_CLOCKS_H

#include "testkit/thread_cpu_clock.h"

#include <cstdint>
#include <vector>

namespace quorin {
namespace bench {
namespace compare {

using testkit::threadCpuNs;

// CLOCK_MONOTONIC in nanoseconds; comparable across threads.
int64_t monotonicNs();
// User plus system CPU of the whole process so far (getrusage), in nanoseconds.
int64_t processCpuNs();
// How often the calling thread gave up the processor of its own accord,
// that is slept in a wait, so far.
int64_t threadSleeps();

struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};

// REQUIRES: !values.empty().
Spread spreadOf(std::vector<double> values);
// Nearest-rank percentile, `fraction` in (0, 1]. REQUIRES: !values.empty().
double percentileOf(std::vector<double> values, double fraction);

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_MEASURE_CLOCKS_H
