// SPDX-License-Identifier: Apache-2.0
// How long a stop of a receive thread blocked in its wait takes: the
// wrapper's setRxCallBack(nullptr) against a bare flag, byte and join.
#ifndef QUORIN_BENCH_COMPARE_SCENARIOS_STOP_H
#define QUORIN_BENCH_COMPARE_SCENARIOS_STOP_H

#include <vector>

namespace quorin {
namespace bench {
namespace compare {

struct StopSamples {
  std::vector<double> wrapperNs;
  std::vector<double> bareNs;
};

// `samples` stops of each kind, alternating, each of a thread seen asleep in
// poll first.
StopSamples measureStops(int samples);

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_SCENARIOS_STOP_H
