// SPDX-License-Identifier: Apache-2.0
// Bursts after sleeps: tens of datagrams back to back at every video frame,
// the receiver asleep in between. Counts what the receiving thread spends on
// them: CPU by its own clock, system calls by the kernel's tracepoints.
#ifndef QUORIN_BENCH_COMPARE_SCENARIOS_BURSTS_H
#define QUORIN_BENCH_COMPARE_SCENARIOS_BURSTS_H

#include "compare/receivers/receiver_factory.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorin {
namespace bench {
namespace compare {

struct BurstPattern {
  size_t perBurst;
  size_t size;
  int64_t intervalNs;
  size_t bursts;  // measured; one more before them wakes everything up
  // Each burst in one segmented send (UDP GSO), else one send per datagram.
  bool segmented;
};

struct BurstRun {
  uint64_t datagrams = 0;  // delivered in the measured bursts; 0 when unfinished
  double cpuNsPerDatagram = 0;
  // Empty when the system calls were counted.
  std::string uncounted;
  double syscallsPerDatagram = 0;
  double receivesPerDatagram = 0;
  double waitsPerBurst = 0;
};

BurstRun measureBursts(ReceiverKind kind, const BurstPattern& pattern);

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_SCENARIOS_BURSTS_H
