// Receive-side measurements of one receiver on one datagram size: under a
// live flood, and draining a queue that was filled before it started.
#ifndef QUORIN_BENCH_SUPPORT_COMPARE_RECEIVE_SCENARIOS_H
#define QUORIN_BENCH_SUPPORT_COMPARE_RECEIVE_SCENARIOS_H

#include "compare_probe.h"
#include "compare_receiver.h"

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

// Receiver-side figures under a live flood from one sender thread.
Stretch measureLiveFlood(ReceiverKind kind, size_t size, const ReceiveTiming& timing);
// The receiver starts on a full queue (SO_RCVBUF 8 MiB); figures from its
// first delivery to its last, summed over the rounds.
Stretch measureQueueDrain(ReceiverKind kind, size_t size, const ReceiveTiming& timing);

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_SUPPORT_COMPARE_RECEIVE_SCENARIOS_H
