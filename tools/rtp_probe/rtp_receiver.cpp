#include "rtp_receiver.h"

#include "clock.h"
#include "rtp_packet.h"

namespace rtp_probe {
namespace {

// The library copies bytes 2 and 3, the RTP sequence number, into the slot.
bool slotMatchesHeader(const android::sp<android::ABuffer>& buffer) {
  if (buffer->size() < kRtpHeaderSize) return true;
  const uint8_t* data = buffer->data();
  const int32_t sequence = (data[2] << 8) | data[3];
  return buffer->int32Data() == sequence;
}

// What the receive thread recorded with the datagram. Without an arrival time
// from the system, the time of the callback stands in.
struct ReceiveInformation {
  int64_t arrivalNs = 0;
  int32_t tos = -1;
  int32_t originalSize = 0;
};

ReceiveInformation informationOf(const android::sp<android::ABuffer>& buffer) {
  ReceiveInformation information;
  const android::sp<android::AMessage> meta = buffer->meta();
  if (!meta->findInt64("rx-time-ns", &information.arrivalNs)) information.arrivalNs = wallClockNs();
  meta->findInt32("rx-tos", &information.tos);
  meta->findInt32("rx-original-size", &information.originalSize);
  return information;
}

}  // namespace

void RtpReceiver::startOn(SocketWrapper& wrapper) {
  wrapper.setRxInfo(RX_INFO_ARRIVAL_TIME | RX_INFO_TOS);
  wrapper.setRxCallBack(this, onDatagram);
}

void RtpReceiver::endRunAfter(uint64_t datagrams, StopSignal* stop) {
  std::lock_guard<std::mutex> lock(mMutex);
  mEndAt = datagrams;
  mEnd = stop;
}

int RtpReceiver::onDatagram(void* cookie, const android::sp<android::ABuffer>& buffer) {
  static_cast<RtpReceiver*>(cookie)->take(buffer);
  return 0;
}

void RtpReceiver::take(const android::sp<android::ABuffer>& buffer) {
  const ReceiveInformation information = informationOf(buffer);
  bool wake = false;
  bool end = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStatistics.addDatagram(buffer->data(), buffer->size(), information.arrivalNs);
    mTos.add(information.tos);
    if (!slotMatchesHeader(buffer)) ++mSlotMismatches;
    wake = mStatistics.datagrams() >= mWakeAt;
    end = mStatistics.datagrams() == mEndAt;
  }
  if (wake) mArrived.notify_all();
  if (end) mEnd->request();
}

bool RtpReceiver::waitForDatagrams(uint64_t datagrams, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mMutex);
  mWakeAt = datagrams;
  const bool arrived =
      mArrived.wait_for(lock, timeout, [&] { return mStatistics.datagrams() >= datagrams; });
  mWakeAt = kNobody;
  return arrived;
}

ReceiveSummary RtpReceiver::summary(bool withLatency) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStatistics.summary(withLatency);
}

ReceivedTos RtpReceiver::receivedTos() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mTos;
}

uint64_t RtpReceiver::slotMismatches() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSlotMismatches;
}

}  // namespace rtp_probe
