// SPDX-License-Identifier: Apache-2.0
// What every receiver the comparison bench puts side by side offers: the
// floor (plain loops), the wrapper and the peer UDP layers alike.
#ifndef QUORIN_BENCH_COMPARE_RECEIVERS_RECEIVER_H
#define QUORIN_BENCH_COMPARE_RECEIVERS_RECEIVER_H

#include "compare/receivers/datagram_sink.h"

namespace quorin {
namespace bench {
namespace compare {

// Receives on a thread of its own. One start and one stop per object.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // Sets on `fd` what the receiver needs before datagrams queue there, for a
  // scenario that fills the queue before it starts (coalesced receive).
  virtual void prepareSocket(int fd) { (void)fd; }
  // Hands every datagram of `fd` (a bound, blocking UDP socket that stays the
  // caller's and stays open until stop returned) to `sink`.
  virtual void start(int fd, DatagramSink* sink) = 0;
  // Returns once the receiving thread has ended.
  virtual void stop() = 0;
};

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_RECEIVERS_RECEIVER_H
