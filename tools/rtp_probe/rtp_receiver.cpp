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

}  // namespace

void RtpReceiver::startOn(SocketWrapper& wrapper) { wrapper.setRxCallBack(this, onDatagram); }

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
  const int64_t arrivalNs = wallClockNs();
  bool wake = false;
  bool end = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStatistics.addDatagram(buffer->data(), buffer->size(), arrivalNs);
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

uint64_t RtpReceiver::slotMismatches() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSlotMismatches;
}

}  // namespace rtp_probe
