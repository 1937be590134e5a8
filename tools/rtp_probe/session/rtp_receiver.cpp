// SPDX-License-Identifier: Apache-2.0
#include "session/rtp_receiver.h"

#include "session/clock.h"
#include "wire/rtp_packet.h"

#include <string>

namespace rtp_probe {
namespace {

// The library copies bytes 2 and 3, the RTP sequence number, into the slot.
bool slotMatchesHeader(const android::sp<android::ABuffer>& buffer) {
  if (buffer->size() < kRtpHeaderSize) return true;
  const uint8_t* data = buffer->data();
  const int32_t sequence = (data[2] << 8) | data[3];
  return buffer->int32Data() == sequence;
}

// The datagram with what the receive thread recorded about it. Without an
// arrival time from the system, the time of the callback stands in.
Datagram datagramOf(const android::sp<android::ABuffer>& buffer, int32_t* tos) {
  Datagram datagram;
  datagram.data = buffer->data();
  datagram.size = buffer->size();
  const android::sp<android::AMessage> meta = buffer->meta();
  if (!meta->findInt64("rx-time-ns", &datagram.arrivalNs)) datagram.arrivalNs = wallClockNs();
  int32_t originalSize = 0;
  if (meta->findInt32("rx-original-size", &originalSize) && originalSize > 0) {
    datagram.originalSize = static_cast<size_t>(originalSize);
  }
  *tos = -1;
  meta->findInt32("rx-tos", tos);
  return datagram;
}

}  // namespace

RtpReceiver::RtpReceiver(const ReceiveSettings& settings) : mStatistics(settings) {}

void RtpReceiver::endRunAfter(uint64_t packets, StopSignal* stop) {
  mEndAt = packets;
  mEnd = stop;
}

void RtpReceiver::passRtcpTo(RtcpSink sink) { mRtcpSink = std::move(sink); }

void RtpReceiver::logPacketsTo(PacketLog* log) { mLog = log; }

void RtpReceiver::passOtherTo(RtcpSink sink) { mOtherSink = std::move(sink); }

int RtpReceiver::startOn(SocketWrapper& wrapper) {
  wrapper.setRxInfo(RX_INFO_ARRIVAL_TIME | RX_INFO_TOS | RX_INFO_SOURCE);
  return wrapper.setRxCallBack(this, onDatagram);
}

int RtpReceiver::onDatagram(void* cookie, const android::sp<android::ABuffer>& buffer) {
  static_cast<RtpReceiver*>(cookie)->take(buffer);
  return 0;
}

void RtpReceiver::take(const android::sp<android::ABuffer>& buffer) {
  int32_t tos = -1;
  Datagram datagram = datagramOf(buffer, &tos);
  datagram.source = senderOf(buffer);
  DatagramKind kind;
  bool wake = false;
  bool end = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    kind = mStatistics.addDatagram(datagram);
    mTos.add(tos);
    if (!slotMatchesHeader(buffer)) ++mSlotMismatches;
    if (kind == DatagramKind::kRtp) {
      ++mRtpPackets;
      if (mLog != nullptr) logPacket(datagram, tos);
      if (mTrackDelayVariation) addDelayVariation(datagram);
    }
    wake = mStatistics.datagrams() >= mWakeAt;
    end = kind == DatagramKind::kRtp && mRtpPackets == mEndAt;
  }
  const RtcpSink* sink = kind == DatagramKind::kRtcp     ? &mRtcpSink
                         : kind == DatagramKind::kNotRtp ? &mOtherSink
                                                         : nullptr;
  if (sink != nullptr && *sink) {
    std::optional<Endpoint> from;
    if (datagram.source != nullptr) from = endpointOf(*datagram.source);
    (*sink)(datagram.data, datagram.size, from, datagram.arrivalNs);
  }
  if (wake) mArrived.notify_all();
  if (end) mEnd->request();
}

// The sender as the library named it, a link-local one with its scope;
// nothing when it did not, or in a form that does not parse.
const FrameAddress* RtpReceiver::senderOf(const android::sp<android::ABuffer>& buffer) {
  std::string text;
  if (!buffer->meta()->findString("rx-source", &text)) return nullptr;
  if (text != mSenderText) {
    std::string ignored;
    const std::optional<Endpoint> sender = parseEndpoint(text, &ignored);
    mSender = sender ? std::optional<FrameAddress>(frameAddressOf(*sender)) : std::nullopt;
    mSenderText = std::move(text);
  }
  return mSender ? &*mSender : nullptr;
}

void RtpReceiver::addDelayVariation(const Datagram& datagram) {
  const std::optional<RtpPacketView> packet = parseRtpPacket(datagram.data, datagram.size);
  if (!packet || !packet->sendTimeNs) return;
  mDelayVariation.add(packet->header.sequence, *packet->sendTimeNs, datagram.arrivalNs);
}

void RtpReceiver::logPacket(const Datagram& datagram, int32_t tos) {
  if (const std::optional<PacketLine> line = packetLineOf(datagram, tos, mStatistics)) {
    mLog->write(*line);
  }
}

bool RtpReceiver::waitForDatagrams(uint64_t datagrams, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mMutex);
  mWakeAt = datagrams;
  const bool arrived =
      mArrived.wait_for(lock, timeout, [&] { return mStatistics.datagrams() >= datagrams; });
  mWakeAt = kNobody;
  return arrived;
}

ReceiveSummary RtpReceiver::intervalSummary() {
  std::lock_guard<std::mutex> lock(mMutex);
  ReceiveSummary summary = mStatistics.summary(false);
  mStatistics.markInterval();
  return summary;
}

ReceiveSummary RtpReceiver::summary(bool withLatency) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStatistics.summary(withLatency);
}

std::optional<StreamCounts> RtpReceiver::countsOf(uint32_t ssrc) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStatistics.countsOf(ssrc);
}

std::optional<Endpoint> RtpReceiver::sourceOf(uint32_t ssrc) const {
  std::lock_guard<std::mutex> lock(mMutex);
  const std::optional<FrameAddress> source = mStatistics.sourceOf(ssrc);
  if (!source) return std::nullopt;
  return endpointOf(*source);
}

DelayVariation RtpReceiver::delayVariation() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mDelayVariation;
}

uint64_t RtpReceiver::slotMismatches() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSlotMismatches;
}

ReceivedTos RtpReceiver::receivedTos() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mTos;
}

}  // namespace rtp_probe
