// SPDX-License-Identifier: Apache-2.0
// Summaries of repeated measurements: every figure the comparison bench
// prints is a median with its spread over repetitions taken in the same run.
#ifndef QUORIN_BENCH_COMPARE_MEASURE_SPREAD_H
#define QUORIN_BENCH_COMPARE_MEASURE_SPREAD_H

#include <vector>

namespace quorin {
namespace bench {
namespace compare {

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

#endif  // QUORIN_BENCH_COMPARE_MEASURE_SPREAD_H
