// SPDX-License-Identifier: Apache-2.0
// The receiving end of a capture's run, as RtpReceiver is of a socket's: the
// datagrams a capture yields go into the same statistics a live receiver
// keeps, so that a capture of a run gives the run's own figures, and its
// RTCP is counted as a receiver counts what it hears. A capture holds every
// flow of the link; with RTP ports given, only theirs are looked at. A
// datagram the sending system was to cut into packets is cut here, as the
// receiving system would. SIP messages on any port are read for the codecs
// their SDP announces, which the streams that flow to or from an announced
// address take. Not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_CAPTURE_ANALYSIS_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_CAPTURE_ANALYSIS_H

#include "session/capture_reader.h"
#include "session/packet_log.h"
#include "session/sdp_sessions.h"
#include "stats/receive_statistics.h"
#include "stats/received_tos.h"
#include "stats/rtcp_summary.h"
#include "wire/rtcp_packet.h"

#include <cstdint>
#include <map>
#include <vector>

namespace rtp_probe {

class CaptureAnalysis final : private StreamCodecSource {
 public:
  // With `rtpPorts`, a datagram from or to one of them is taken as on an RTP
  // port (RTCP sharing it included), one from or to the port above one of
  // them as RTCP, and any other is left out; without, every datagram is
  // taken as on an RTP port. `inferredClocks` (by SSRC) are the clock rates
  // an earlier pass inferred for streams no SDP or option gave one.
  CaptureAnalysis(const ReceiveSettings& settings, std::vector<uint16_t> rtpPorts,
                  std::map<uint32_t, uint32_t> inferredClocks = {});
  CaptureAnalysis(const CaptureAnalysis&) = delete;
  CaptureAnalysis& operator=(const CaptureAnalysis&) = delete;

  // Writes a line per RTP packet to `log`, which outlives the analysis.
  void logPacketsTo(PacketLog* log) { mLog = log; }

  void take(const CapturedDatagram& captured);

  // Each stream whose sender left with a sender report beside its BYE is
  // counted against that report's packet count, as a live receiver counts
  // it: packets lost before the first that arrived or after the last count.
  ReceiveSummary summary() const;
  const RtcpSummary& rtcp() const { return mRtcp; }
  const ReceivedTos& receivedTos() const { return mTos; }
  // Datagrams outside the RTP ports and the ports above them.
  uint64_t otherUdp() const { return mOtherUdp; }
  // Datagrams cut into the RTP packets they carried.
  uint64_t coalesced() const { return mCoalesced; }
  const SipFigures& sip() const { return mSdp.figures(); }

 private:
  enum class Route { kRtpPort, kRtcpPort, kNeither };

  Route routeOf(const CapturedDatagram& captured) const;
  bool isRtpPort(uint16_t port) const;
  void takeOnRtpPort(const Datagram& datagram, uint8_t trafficClass);
  void addOnRtpPort(const Datagram& datagram, uint8_t trafficClass);
  void countRtcp(const Datagram& datagram);
  void noteSenderCounts(const RtcpCompound& compound, const FrameAddress* from);
  std::optional<StreamCodec> codecOf(uint32_t ssrc, uint8_t payloadType, const FrameAddress* source,
                                     const FrameAddress* destination) const override;

  SdpSessions mSdp;
  const std::map<uint32_t, uint32_t> mInferredClocks;
  ReceiveStatistics mStatistics;
  const std::vector<uint16_t> mRtpPorts;
  RtcpSummary mRtcp;
  ReceivedTos mTos;
  uint64_t mOtherUdp = 0;
  uint64_t mCoalesced = 0;
  PacketLog* mLog = nullptr;
  // By SSRC, the packet count each tracked sender left with; at most one per
  // tracked stream.
  std::map<uint32_t, uint32_t> mFinalCounts;
  size_t mMaxStreams;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_CAPTURE_ANALYSIS_H
