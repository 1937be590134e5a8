// SPDX-License-Identifier: Apache-2.0
// Many receivers at once on one machine, each with a modest stream: does any
// datagram get lost, and what do the receiving threads spend.
#ifndef QUORIN_BENCH_COMPARE_SCENARIOS_SCALE_H
#define QUORIN_BENCH_COMPARE_SCENARIOS_SCALE_H

#include "compare/receivers/receiver_factory.h"

#include <cstddef>
#include <cstdint>

namespace quorin {
namespace bench {
namespace compare {

struct ScaleRun {
  uint64_t sent = 0;
  uint64_t delivered = 0;
  long kernelDrops = 0;
  // Sockets whose drop counter could not be read.
  int dropsUnknown = 0;
  // CPU of the receiving threads themselves from their first delivery on,
  // per datagram after the first (the kernel's delivery work is charged to
  // the sender on loopback).
  double receiverCpuNsPerDatagram = 0;
  // The whole process over the run, sender included.
  double processCpuMs = 0;
};

// `objects` receivers of `kind`, each sent one datagram of `size` bytes per
// `intervalNs` for `rounds` rounds.
ScaleRun measureScale(ReceiverKind kind, int objects, size_t rounds, size_t size,
                      int64_t intervalNs);

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_SCENARIOS_SCALE_H
