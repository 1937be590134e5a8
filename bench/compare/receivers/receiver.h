// The receivers the comparison bench puts side by side: the floor (plain
// loops), the wrapper, and the peer UDP layers.
#ifndef QUORIN_BENCH_COMPARE_RECEIVERS_RECEIVER_H
#define QUORIN_BENCH_COMPARE_RECEIVERS_RECEIVER_H

#include "compare/scenarios/delivery_probe.h"

#include <memory>

namespace quorin {
namespace bench {
namespace compare {

// kSocketWrapperRxInfo: the wrapper with every receive information on, its
// callback reading the arrival time and the TOS byte from each buffer.
enum class ReceiverKind {
  kPlainRecv,
  kRecvmmsg,
  kSocketWrapper,
  kSocketWrapperRxInfo,
  kLibuv,
  kAsio
};

// Receives on a thread of its own. One start and one stop per object.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // Hands every datagram of `fd` (a bound, blocking UDP socket that stays the
  // caller's and stays open until stop returned) to `sink`.
  virtual void start(int fd, DatagramSink* sink) = 0;
  // Returns once the receiving thread has ended.
  virtual void stop() = 0;
};

const char* receiverName(ReceiverKind kind);
std::unique_ptr<Receiver> makeReceiver(ReceiverKind kind);

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_RECEIVERS_RECEIVER_H
