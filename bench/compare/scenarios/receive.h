// SPDX-License-Identifier: Apache-2.0
// Receive-side measurements of one receiver on one datagram size: under a
// live flood, and draining a queue that was filled before it started.
#ifndef QUORIN_BENCH_COMPARE_SCENARIOS_RECEIVE_H
#define QUORIN_BENCH_COMPARE_SCENARIOS_RECEIVE_H

#include "compare/receivers/receiver_factory.h"
#include "compare/scenarios/delivery_probe.h"

#include <cstddef>
#include <cstdint>

namespace quorin {
namespace bench {
namespace compare {

struct ReceiveTiming {
  int64_t warmupNs;   // flood before the window opens
  int64_t windowNs;   // measured part of the flood
  int drainRounds;    // queue fills and drains summed into one figure
  size_t queueLimit;  // datagrams offered to one fill at most
};

// A live flood from one sender thread: the receiver's figures over a window
// in its middle, and what the sender offered and the socket dropped over all
// of it.
struct LiveFlood {
  Stretch window;
  uint64_t offered = 0;
  long dropped = -1;  // -1: the socket's drop counter could not be read

  // Of what was offered, the share the receiver took (0 when unknown).
  double deliveredShare() const;
};

LiveFlood measureLiveFlood(ReceiverKind kind, size_t size, const ReceiveTiming& timing);
// The receiver starts on a full queue (SO_RCVBUF 8 MiB); figures from its
// first delivery to its last, summed over the rounds.
Stretch measureQueueDrain(ReceiverKind kind, size_t size, const ReceiveTiming& timing);

// The same with the queue filled by a sender that segments its frames (UDP
// GSO) of `perFrame` datagrams of `size` bytes, as writeSockBatch sends them:
// a receiver with coalesced receive finds them coalesced, any other finds the
// datagrams the kernel cut them into.
Stretch measureFrameDrain(ReceiverKind kind, size_t perFrame, size_t size,
                          const ReceiveTiming& timing);

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_SCENARIOS_RECEIVE_H
