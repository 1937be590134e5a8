// SPDX-License-Identifier: Apache-2.0
// The senders a receiving probe answers in RTCP, and what it knows of each.
// Only a source it has heard RTP from (a stream its statistics track) is
// answered, at the address its RTCP came from, with blocks about its own
// streams only, and only when that RTCP comes from the host its RTP came
// from; with a peer, only RTCP from the peer's host counts. A
// stranger's reports and BYEs draw nothing and learn nothing. One entry per
// tracked stream at most. Not synchronised: its owner's lock guards it.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_HEARD_SENDERS_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_HEARD_SENDERS_H

#include "session/endpoint.h"
#include "session/rtp_receiver.h"
#include "stats/receive_statistics.h"
#include "wire/rtcp_packet.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace rtp_probe {

class HeardSenders {
 public:
  // Where one report goes (nowhere named: the transport's own peer) and the
  // streams it is about, as indices into the streams it was chosen from.
  struct Destination {
    std::optional<Endpoint> to;
    std::vector<size_t> streams;
  };

  // `peer`: the address the probe was told to hear, whose host alone may then
  // send RTCP. Keeps at most `maxSources` entries.
  HeardSenders(const RtpReceiver& rtp, std::optional<Endpoint> peer, size_t maxSources);

  // Whether RTCP in the name of `ssrc` from `from` (unknown on the connected
  // RTP socket, which only the peer reaches) comes from a sender the probe
  // hears. Every report, sender report and BYE passes here first.
  bool admits(uint32_t ssrc, const std::optional<Endpoint>& from) const;

  // Each REQUIRES: admits(ssrc, from).
  // A report of the source: where its RTCP comes from and, from a sender
  // report, its latest one (for LSR and DLSR), which also brings back a
  // source that had left.
  void heardReport(uint32_t ssrc, const std::optional<Endpoint>& from,
                   const std::optional<SenderInfo>& senderInfo, int64_t arrivalNs);
  // Its BYE, with the packet count of the sender report that came with it.
  // True only the first time the source leaves: that alone is answered at once.
  bool heardBye(uint32_t ssrc, const std::optional<Endpoint>& from,
                std::optional<uint32_t> sentPackets);

  // Each stream goes to where its sender's RTCP came from; with a peer, a
  // stream whose RTCP was not heard goes to the peer, which also gets a report
  // when no one else does. None are about a sender that left. At most one
  // packet of blocks per destination, those reported longest ago first.
  std::vector<Destination> destinations(const std::vector<StreamReport>& streams);

  // The block about a stream now; once its sender left, counted against its
  // sender's packet count.
  ReportBlock blockFor(uint32_t ssrc, const StreamCounts& counts, int64_t wallNs);

  // Whether blockFor counts the stream against its sender's packet count,
  // the packets lost after its highest included.
  bool countsToSenderTotal(uint32_t ssrc) const;
  // Whether the source's latest RTCP was its BYE.
  bool saidBye(uint32_t ssrc) const;

  // The packet count each sender that left gave with its BYE, by SSRC.
  std::map<uint32_t, uint32_t> finalPacketCounts() const;

 private:
  struct Sender {
    std::optional<Endpoint> rtcpFrom;  // Its latest RTCP's source.
    uint32_t lastReport = 0;           // Middle 32 bits of its latest sender report.
    int64_t reportArrivalNs = 0;
    bool left = false;
    bool byeAnswered = false;
    std::optional<uint32_t> sentPackets;  // From the sender report with its BYE.
    StreamCounts reported;                // The stream's figures at its last block.
    uint64_t reportedRound = 0;
  };

  Sender* entryFor(uint32_t ssrc);
  void forgetUntracked();
  std::vector<size_t> longestUnreported(std::vector<size_t> indices,
                                        const std::vector<StreamReport>& streams) const;

  const RtpReceiver& mRtp;
  const std::optional<Endpoint> mPeer;
  const size_t mMaxSources;
  std::map<uint32_t, Sender> mSenders;
  uint64_t mRound = 0;  // Counts the reports chosen, for the order of blocks.
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_HEARD_SENDERS_H
