// SPDX-License-Identifier: Apache-2.0
// What the RTCP session of a run saw, for the report and the interval lines.
// A sender counts the sender reports it sent and the receiver reports it got,
// and reads the far end's figures from the latest report about its stream; a
// receiver counts the sender reports it got and the receiver reports it sent.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_RTCP_SUMMARY_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_RTCP_SUMMARY_H

#include "wire/rtcp_xr.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace rtp_probe {

struct RtcpSummary {
  uint64_t senderReports = 0;
  uint64_t receiverReports = 0;
  uint64_t byes = 0;  // BYE packets received.
  // Reports and BYEs in the name of a source the probe had not heard RTP from
  // (or from a host other than the peer): neither taken nor answered.
  uint64_t ignoredReports = 0;
  // Receiver reports not sent: beyond what the session's bandwidth allows.
  uint64_t withheldReports = 0;
  // Round-trip times: the mean, the least and the most of every one measured.
  uint64_t rttSamples = 0;
  std::optional<double> rttMs;
  std::optional<double> rttMinMs;
  std::optional<double> rttMaxMs;
  // From the latest report block about the probe's own stream, or once it
  // came, from the one that answered the last sender report.
  std::optional<int64_t> remoteLost;  // Cumulative.
  // Of remoteLost, in that answer: the packets sent after the far end's
  // highest, which its own count could not hold.
  std::optional<uint32_t> remoteLostPastHighest;
  std::optional<double> remoteFractionLost;  // Since the block before, 0..1.
  std::optional<double> remoteJitterMs;
  std::optional<uint32_t> remoteHighestSequence;  // Extended.
  // A sender's packets after the far end's latest report, once its last
  // sender report (with BYE) went unanswered: their fate is unknown. 0 when
  // it was answered; nothing when no report about the stream ever came.
  std::optional<uint64_t> remoteUnconfirmed;
  // Extended reports (RFC 3611): compounds that carried one, both ways; XR
  // left out of a compound to keep RTCP within its share of the session's
  // bandwidth; XR blocks and packets skipped unread (an unknown type, a bad
  // length).
  uint64_t xrSent = 0;
  uint64_t xrReceived = 0;
  uint64_t xrWithheld = 0;
  uint64_t xrSkipped = 0;
  // The far end's latest blocks about the probe's own stream.
  std::optional<XrStatisticsSummary> remoteSummary;
  std::optional<XrVoipMetrics> remoteVoip;
};

// Takes one round trip of `ms` into the summary's count, mean, least and
// most; `sumMs` is the caller's running sum of the round trips taken before.
inline void addRoundTrip(double ms, double* sumMs, RtcpSummary* summary) {
  ++summary->rttSamples;
  *sumMs += ms;
  summary->rttMs = *sumMs / static_cast<double>(summary->rttSamples);
  summary->rttMinMs = summary->rttMinMs ? std::min(*summary->rttMinMs, ms) : ms;
  summary->rttMaxMs = summary->rttMaxMs ? std::max(*summary->rttMaxMs, ms) : ms;
}

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_RTCP_SUMMARY_H
