// SPDX-License-Identifier: Apache-2.0
#include "session/rtp_sender.h"

#include "session/clock.h"
#include "wire/rtp_packet.h"

#include <random>

namespace rtp_probe {

SendPlan randomPlan(uint64_t count, double rate, uint32_t size, double durationSeconds,
                    uint32_t framePackets) {
  std::random_device seed;
  std::mt19937 random(seed());
  SendPlan plan;
  plan.count = count;
  plan.rate = rate;
  plan.size = size;
  plan.durationNs = static_cast<int64_t>(durationSeconds * 1e9);
  plan.framePackets = framePackets;
  plan.ssrc = static_cast<uint32_t>(random());
  plan.firstTimestamp = static_cast<uint32_t>(random());
  if (count >= 2 && count <= 65536) {
    std::uniform_int_distribution<uint32_t> beforeWrap(1, static_cast<uint32_t>(count - 1));
    plan.firstSequence = static_cast<uint16_t>(65536 - beforeWrap(random));
  } else {
    plan.firstSequence = static_cast<uint16_t>(random());
  }
  return plan;
}

RtpSender::RtpSender(SocketWrapper& wrapper, const SendPlan& plan, int64_t startNs)
    : mWrapper(wrapper), mPlan(plan), mStartNs(startNs), mSequence(plan.firstSequence) {
  const uint32_t buffers = plan.framePackets > 0 ? plan.framePackets : 1;
  for (uint32_t i = 0; i < buffers; ++i) mBuffers.push_back(new android::ABuffer(plan.size));
}

uint32_t RtpSender::rtpTimestampAt(int64_t ns) const {
  const int64_t ticks = (ns - mStartNs) / 1000 * mPlan.clockRate / 1000000;
  return mPlan.firstTimestamp + static_cast<uint32_t>(ticks);
}

void RtpSender::fill(const android::sp<android::ABuffer>& buffer, uint32_t timestamp, bool marker,
                     uint32_t size) {
  buffer->setRange(0, size);
  RtpHeader header;
  header.payloadType = mPlan.payloadType;
  header.marker = marker;
  header.sequence = mSequence++;
  header.timestamp = timestamp;
  header.ssrc = mPlan.ssrc;
  writeProbePacket(buffer->data(), buffer->size(), header, wallClockNs());
  // The slot is the trace cookie of the send.
  buffer->setInt32Data(header.sequence);
}

void RtpSender::send(uint32_t packets, SendResult* result) { send(packets, mPlan.size, result); }

void RtpSender::send(uint32_t packets, uint32_t lastSize, SendResult* result) {
  if (packets == 0 || packets > mBuffers.size()) return;
  if (lastSize < kRtpHeaderSize || lastSize > mPlan.size) return;
  const uint16_t firstSequence = mSequence;
  const int64_t now = monotonicNs();
  const uint32_t timestamp = rtpTimestampAt(now);
  const bool frame = mPlan.framePackets > 0;
  for (uint32_t i = 0; i < packets; ++i) {
    const bool last = i + 1 == packets;
    fill(mBuffers[i], timestamp, frame && last, last ? lastSize : mPlan.size);
  }
  int error = 0;
  const uint32_t left = frame ? sendFrame(packets, &error) : sendPacket(&error);
  mSequence = static_cast<uint16_t>(firstSequence + left);
  result->attempted += packets;
  if (error != 0) result->lastError = error;
  result->failures += packets - left;
  if (left == 0) return;
  if (mSentPackets == 0) mFirstSendNs = now;
  mLastSendNs = now;
  mLastSendPackets = left;
  mSentPackets += left;
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < left; ++i) bytes += mBuffers[i]->size();
  mSentPayloadOctets += bytes - left * kRtpHeaderSize;
  result->sent += left;
  result->bytes += bytes;
}

uint32_t RtpSender::sendPacket(int* error) {
  const int written = mWrapper.writeSock(mBuffers[0]);
  if (written >= 0) return 1;
  *error = -written;
  return 0;
}

// After a partial batch the rest goes again, as the batch send asks; the
// first buffer that cannot be sent ends the frame.
uint32_t RtpSender::sendFrame(uint32_t packets, int* error) {
  uint32_t sent = 0;
  while (sent < packets) {
    const int written = mWrapper.writeSockBatch(mBuffers.data() + sent, packets - sent);
    if (written <= 0) {
      *error = -written;
      break;
    }
    sent += static_cast<uint32_t>(written);
  }
  return sent;
}

double RtpSender::packetsPerSecond() const {
  // The packets of the last send went at its instant: the span ends there.
  const double seconds = static_cast<double>(mLastSendNs - mFirstSendNs) / 1e9;
  const uint64_t paced = mSentPackets - mLastSendPackets;
  return paced > 0 && seconds > 0 ? static_cast<double>(paced) / seconds : 0;
}

}  // namespace rtp_probe
