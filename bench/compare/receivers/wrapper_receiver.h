// SPDX-License-Identifier: Apache-2.0
// The library under test as a receiver: a SocketWrapper that adopts the
// socket, with a callback that reads the buffer's sequence slot.
#ifndef QUORIN_BENCH_COMPARE_RECEIVERS_WRAPPER_RECEIVER_H
#define QUORIN_BENCH_COMPARE_RECEIVERS_WRAPPER_RECEIVER_H

#include "compare/receivers/receiver.h"

#include <SocketWrapper.h>
#include <utils/StrongPointer.h>

#include <cstdint>

namespace quorin {
namespace bench {
namespace compare {

class WrapperReceiver final : public Receiver {
 public:
  // `rxInfo`: the RX_INFO_* bits to ask for; `coalesced`: setRxGro.
  explicit WrapperReceiver(uint32_t rxInfo = 0, bool coalesced = false)
      : mRxInfo(rxInfo), mCoalesced(coalesced) {}
  // With coalesced receive, UDP_GRO as the receive thread would set it, so
  // that a queue filled before the start holds coalesced packets.
  void prepareSocket(int fd) override;
  void start(int fd, DatagramSink* sink) override;
  void stop() override;

 private:
  const uint32_t mRxInfo;
  const bool mCoalesced;
  android::sp<SocketWrapper> mWrapper;
};

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_RECEIVERS_WRAPPER_RECEIVER_H
