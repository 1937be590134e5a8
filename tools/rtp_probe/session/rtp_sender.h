// SPDX-License-Identifier: Apache-2.0
// Builds the probe's RTP packets and sends them through a SocketWrapper: one
// writeSock per packet, or a frame of packets with one writeSockBatch. The media clock
// follows the real send instant, so that the receiver's jitter shows the path
// and not the sender's pacing. Used by one thread.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_RTP_SENDER_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_RTP_SENDER_H

#include <SocketWrapper.h>

#include "stats/send_figures.h"

#include <cstdint>
#include <vector>

namespace rtp_probe {

// A plan with a random SSRC, timestamp base and first sequence number. With
// fewer than 65536 packets the first sequence number lies so close below the
// wrap that the stream goes through it.
SendPlan randomPlan(uint64_t count, double rate, uint32_t size, double durationSeconds,
                    uint32_t framePackets);

class RtpSender {
 public:
  // `startNs`: the monotonic instant of the media clock's first tick.
  RtpSender(SocketWrapper& wrapper, const SendPlan& plan, int64_t startNs);
  RtpSender(const RtpSender&) = delete;
  RtpSender& operator=(const RtpSender&) = delete;

  // Sends `packets` packets: one frame sharing one timestamp, the last one
  // marked, in one batch; or one packet. A packet that could not be sent
  // leaves its sequence number to the next one, as the rest of its frame.
  void send(uint32_t packets, SendResult* result);
  // The same with the last packet `lastSize` bytes long (at least a header,
  // at most the plan's size), as media of varying sizes needs.
  void send(uint32_t packets, uint32_t lastSize, SendResult* result);

  // The stream's timestamp at monotonic `ns`.
  uint32_t rtpTimestampAt(int64_t ns) const;
  // For sender reports: what has left so far.
  uint64_t sentPackets() const { return mSentPackets; }
  uint64_t sentPayloadOctets() const { return mSentPayloadOctets; }
  int64_t startNs() const { return mStartNs; }
  double packetsPerSecond() const;

 private:
  void fill(const android::sp<android::ABuffer>& buffer, uint32_t timestamp, bool marker,
            uint32_t size);
  // Each returns how many packets left, and the errno of a failed send in
  // `error`.
  uint32_t sendPacket(int* error);
  uint32_t sendFrame(uint32_t packets, int* error);

  SocketWrapper& mWrapper;
  const SendPlan& mPlan;
  int64_t mStartNs;
  std::vector<android::sp<android::ABuffer>> mBuffers;
  uint16_t mSequence;
  uint64_t mSentPackets = 0;
  uint64_t mSentPayloadOctets = 0;
  int64_t mFirstSendNs = 0;
  int64_t mLastSendNs = 0;
  uint32_t mLastSendPackets = 0;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_RTP_SENDER_H
