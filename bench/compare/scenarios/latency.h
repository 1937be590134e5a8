// SPDX-License-Identifier: Apache-2.0
// One-way latency from a paced sender to the receiver's callback.
#ifndef QUORIN_BENCH_COMPARE_SCENARIOS_LATENCY_H
#define QUORIN_BENCH_COMPARE_SCENARIOS_LATENCY_H

#include "compare/receivers/receiver_factory.h"

#include <cstddef>
#include <cstdint>

namespace quorin {
namespace bench {
namespace compare {

struct LatencyRun {
  double p50Ns = 0;
  double p99Ns = 0;
  size_t received = 0;
};

// One run: `count` datagrams of `size` bytes at one per `intervalNs` to a
// fresh socket that `kind` receives from.
LatencyRun measureLatency(ReceiverKind kind, size_t count, size_t size, int64_t intervalNs);

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_SCENARIOS_LATENCY_H
