// SPDX-License-Identifier: Apache-2.0
// The receiving end: the callback a SocketWrapper calls on its receive thread
// for each datagram, with the arrival time, TOS byte and full length the
// library recorded with it, and the statistics it keeps for the main thread
// to read. RTCP that shares the RTP port goes on to a session. The callback
// wakes no one but a waiter whose count it reaches, so that the receive thread
// spends nothing on the main thread at high rates.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_RTP_RECEIVER_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_RTP_RECEIVER_H

#include <SocketWrapper.h>

#include "session/endpoint.h"
#include "session/packet_log.h"
#include "session/stop_signal.h"
#include "stats/delay_variation.h"
#include "stats/receive_statistics.h"
#include "stats/received_tos.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

namespace rtp_probe {

class RtpReceiver {
 public:
  // `from`: the sender, when the library was asked to name it.
  using RtcpSink = std::function<void(const uint8_t* data, size_t size,
                                      const std::optional<Endpoint>& from, int64_t arrivalNs)>;

  explicit RtpReceiver(const ReceiveSettings& settings);
  RtpReceiver(const RtpReceiver&) = delete;
  RtpReceiver& operator=(const RtpReceiver&) = delete;

  // Each REQUIRES: before startOn.
  // Requests `stop` once `packets` RTP packets have arrived.
  void endRunAfter(uint64_t packets, StopSignal* stop);
  // Hands RTCP datagrams that arrive on the RTP port to `sink`, with their
  // sender.
  void passRtcpTo(RtcpSink sink);
  // Writes a line per RTP packet to `log`, which outlives reception.
  void logPacketsTo(PacketLog* log);
  // Hands datagrams that are neither RTP nor RTCP to `sink`, as RTCP is
  // handed: a call's control messages share its port.
  void passOtherTo(RtcpSink sink);
  // Keeps the delay variation between consecutive probe packets, for a
  // receiver that hears one stream; it costs a second look at each packet.
  void trackDelayVariation() { mTrackDelayVariation = true; }

  // Asks `wrapper` for each datagram's arrival time, TOS byte and sender and installs
  // the callback; stop with setRxCallBack(nullptr, nullptr) before the
  // receiver goes away. Returns setRxCallBack's result: 0, or a negated errno.
  int startOn(SocketWrapper& wrapper);

  // Waits until `datagrams` have arrived or `timeout` has passed; true when
  // they have.
  bool waitForDatagrams(uint64_t datagrams, std::chrono::milliseconds timeout);

  ReceiveSummary summary(bool withLatency) const;
  // The summary at the end of an interval, and the next interval begun with
  // it, at one moment: no run of losses falls between the two.
  ReceiveSummary intervalSummary();
  // The figures of a tracked stream; nothing for any other SSRC.
  std::optional<StreamCounts> countsOf(uint32_t ssrc) const;
  // Where a tracked stream's RTP came from; nothing for any other SSRC, or
  // when the library did not say.
  std::optional<Endpoint> sourceOf(uint32_t ssrc) const;
  // What trackDelayVariation kept; empty without it.
  DelayVariation delayVariation() const;
  // Datagrams whose buffer slot differed from the sequence number in their
  // RTP header.
  uint64_t slotMismatches() const;
  ReceivedTos receivedTos() const;

 private:
  static constexpr uint64_t kNobody = std::numeric_limits<uint64_t>::max();

  static int onDatagram(void* cookie, const android::sp<android::ABuffer>& buffer);
  void take(const android::sp<android::ABuffer>& buffer);
  void logPacket(const Datagram& datagram, int32_t tos);
  void addDelayVariation(const Datagram& datagram);
  const FrameAddress* senderOf(const android::sp<android::ABuffer>& buffer);

  mutable std::mutex mMutex;
  std::condition_variable mArrived;
  ReceiveStatistics mStatistics;
  uint64_t mSlotMismatches = 0;
  ReceivedTos mTos;
  uint64_t mWakeAt = kNobody;  // The count a waiter waits for.
  uint64_t mRtpPackets = 0;
  uint64_t mEndAt = kNobody;  // RTP packets.
  StopSignal* mEnd = nullptr;
  RtcpSink mRtcpSink;
  RtcpSink mOtherSink;
  bool mTrackDelayVariation = false;
  DelayVariation mDelayVariation;
  // The latest sender, parsed once: a stream's datagrams come from one.
  // Receive thread only.
  std::string mSenderText;
  std::optional<FrameAddress> mSender;
  PacketLog* mLog = nullptr;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_RTP_RECEIVER_H
