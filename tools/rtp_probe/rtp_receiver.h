// The receiving end: the callback a SocketWrapper calls on its receive thread
// for each datagram, and the statistics it keeps for the main thread to read.
#ifndef QUORIN_TOOLS_RTP_PROBE_RTP_RECEIVER_H
#define QUORIN_TOOLS_RTP_PROBE_RTP_RECEIVER_H

#include <SocketWrapper.h>

#include "receive_statistics.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace rtp_probe {

class RtpReceiver {
 public:
  RtpReceiver() = default;
  RtpReceiver(const RtpReceiver&) = delete;
  RtpReceiver& operator=(const RtpReceiver&) = delete;

  // Installs the callback on `wrapper`; stop with setRxCallBack(nullptr, nullptr)
  // before the receiver goes away.
  void startOn(SocketWrapper& wrapper);

  // Waits until `datagrams` have arrived or `timeout` has passed; true when
  // they have.
  bool waitForDatagrams(uint64_t datagrams, std::chrono::milliseconds timeout);

  ReceiveSummary summary(bool withLatency) const;
  // Datagrams whose buffer slot differed from the sequence number in their
  // RTP header.
  uint64_t slotMismatches() const;

 private:
  static int onDatagram(void* cookie, const android::sp<android::ABuffer>& buffer);

  mutable std::mutex mMutex;
  std::condition_variable mArrived;
  ReceiveStatistics mStatistics;
  uint64_t mSlotMismatches = 0;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_RTP_RECEIVER_H
