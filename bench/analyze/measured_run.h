// SPDX-License-Identifier: Apache-2.0
// A program run to its end as a child of its own, with what the system
// accounts it: its CPU time (user and system), its wall time and its peak
// resident memory. A child of its own, started by exec, so that none of the
// bench's memory counts as the measured program's.
#ifndef QUORIN_BENCH_ANALYZE_MEASURED_RUN_H
#define QUORIN_BENCH_ANALYZE_MEASURED_RUN_H

#include <string>
#include <vector>

namespace quorin {
namespace bench {
namespace analyze {

struct RunCost {
  bool exitedZero = false;
  double cpuSeconds = 0;
  double wallSeconds = 0;
  long peakRssKiB = 0;
};

// Runs `argv` (argv[0] a path, or a name found on PATH) with its standard
// output to `outputPath` and its standard error to /dev/null.
RunCost runMeasured(const std::vector<std::string>& argv, const std::string& outputPath);

}  // namespace analyze
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_ANALYZE_MEASURED_RUN_H
