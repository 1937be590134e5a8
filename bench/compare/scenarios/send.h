// SPDX-License-Identifier: Apache-2.0
// Send-side cost: writeSock against a raw send on the same kind of socket,
// with tracing off and with video tracing into a sink that discards.
#ifndef QUORIN_BENCH_COMPARE_SCENARIOS_SEND_H
#define QUORIN_BENCH_COMPARE_SCENARIOS_SEND_H

#include <cstddef>

namespace quorin {
namespace bench {
namespace compare {

// CPU nanoseconds per datagram of the sending thread, for one repetition.
struct SendCosts {
  double raw = 0;
  double wrapper = 0;
  double wrapperTraced = 0;
};

// Both senders aim at one loopback socket whose queue is kept full, so every
// datagram takes the same way through the kernel and is dropped at its end.
class SendComparison {
 public:
  SendComparison();
  ~SendComparison();
  SendComparison(const SendComparison&) = delete;
  SendComparison& operator=(const SendComparison&) = delete;

  // `count` sends of `size` bytes per sender; `rotation` picks which of the
  // three goes first, so that no sender always runs in the same position.
  SendCosts measure(size_t size, int count, int rotation);

 private:
  struct Sockets;
  Sockets* mSockets;
};

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_SCENARIOS_SEND_H
