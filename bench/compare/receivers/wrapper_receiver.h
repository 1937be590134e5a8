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
  // `rxInfo`: the RX_INFO_* bits to ask for.
  explicit WrapperReceiver(uint32_t rxInfo = 0) : mRxInfo(rxInfo) {}
  void start(int fd, DatagramSink* sink) override;
  void stop() override;

 private:
  const uint32_t mRxInfo;
  android::sp<SocketWrapper> mWrapper;
};

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_RECEIVERS_WRAPPER_RECEIVER_H
