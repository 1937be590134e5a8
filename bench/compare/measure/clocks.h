// SPDX-License-Identifier: Apache-2.0
// The clocks the comparison bench reads: wall time comparable across
// threads, and the CPU and sleeps of a thread or of the whole process.
#ifndef QUORIN_BENCH_COMPARE_MEASURE_CLOCKS_H
#define QUORIN_BENCH_COMPARE_MEASURE_CLOCKS_H

#include "testkit/thread_cpu_clock.h"

#include <cstdint>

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

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_MEASURE_CLOCKS_H
