// The receiving end: the callback a SocketWrapper calls on its receive thread
// for each datagram, and the statistics it keeps for the main thread to read.
// The callback wakes no one but a waiter whose count it reaches, so that the
// receive thread spends nothing on the main thread at high rates.
#ifndef QUORIN_TOOLS_RTP_PROBE_RTP_RECEIVER_H
#define QUORIN_TOOLS_RTP_PROBE_RTP_RECEIVER_H

#include <SocketWrapper.h>

#include "receive_statistics.h"
#include "received_tos.h"
#include "stop_signal.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

namespace rtp_probe {

class RtpReceiver {
 public:
  RtpReceiver() = default;
  RtpReceiver(const RtpReceiver&) = delete;
  RtpReceiver& operator=(const RtpReceiver&) = delete;

  // Asks `wrapper` for each datagram's arrival time and TOS byte and installs
  // the callback; stop with setRxCallBack(nullptr, nullptr) before the
  // receiver goes away.
  void startOn(SocketWrapper& wrapper);

  // Requests `stop` once `datagrams` have arrived. REQUIRES: before startOn.
  void endRunAfter(uint64_t datagrams, StopSignal* stop);

  // Waits until `datagrams` have arrived or `timeout` has passed; true when
  // they have.
  bool waitForDatagrams(uint64_t datagrams, std::chrono::milliseconds timeout);

  ReceiveSummary summary(bool withLatency) const;
  // Datagrams whose buffer slot differed from the sequence number in their
  // RTP header.
  uint64_t slotMismatches() const;
  ReceivedTos receivedTos() const;

 private:
  static constexpr uint64_t kNobody = std::numeric_limits<uint64_t>::max();

  static int onDatagram(void* cookie, const android::sp<android::ABuffer>& buffer);
  void take(const android::sp<android::ABuffer>& buffer);

  mutable std::mutex mMutex;
  std::condition_variable mArrived;
  ReceiveStatistics mStatistics;
  uint64_t mSlotMismatches = 0;
  ReceivedTos mTos;
  uint64_t mWakeAt = kNobody;  // The count a waiter waits for.
  uint64_t mEndAt = kNobody;
  StopSignal* mEnd = nullptr;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_RTP_RECEIVER_H
