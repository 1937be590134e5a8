// SPDX-License-Identifier: Apache-2.0
// The floor of a receiver that reads in batches: after a wait, one
// non-blocking recvmmsg into 12 pre-allocated 4096-byte buffers (the
// library's pool), back to the wait when it brings fewer, optionally with the arrival time and TOS
// control messages, and the sender's address, that the callback then reads.
// The library's own reads do the same, so the two side by side show what the
// library adds.
#ifndef QUORIN_BENCH_COMPARE_RECEIVERS_BATCH_FLOOR_RECEIVERS_H
#define QUORIN_BENCH_COMPARE_RECEIVERS_BATCH_FLOOR_RECEIVERS_H

#include "compare/receivers/floor_receivers.h"

namespace quorin {
namespace bench {
namespace compare {

class RecvmmsgBatchLoop final : public FloorLoop {
 public:
  enum class Reads {
    kDatagrams,         // the bytes alone
    kTimeAndTos,        // with SO_TIMESTAMPNS and IP_RECVTOS / IPV6_RECVTCLASS
    kTimeTosAndSender,  // and the sender's address
  };
  explicit RecvmmsgBatchLoop(Reads reads) : mReads(reads) {}

 private:
  void run(int fd, DatagramSink* sink) override;

  const Reads mReads;
};

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_RECEIVERS_BATCH_FLOOR_RECEIVERS_H
