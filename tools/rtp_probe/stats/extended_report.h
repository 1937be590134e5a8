// SPDX-License-Identifier: Apache-2.0
// What a receiver says of a stream in an extended report (RFC 3611): its
// Statistics Summary block from the stream's counts and transit spread, and
// for an audio stream with an estimate, its VoIP Metrics block from its
// loss patterns, lateness and E-model figures. And the far end's blocks
// about the probe's own stream, as a sender reads them.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_EXTENDED_REPORT_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_EXTENDED_REPORT_H

#include "stats/receive_statistics.h"
#include "wire/rtcp_xr.h"

#include <optional>

namespace rtp_probe {

XrStatisticsSummary statisticsSummaryOf(const StreamReport& stream);

// Nothing for a stream without a voice estimate's Ppl (not audio, or no
// packets yet).
std::optional<XrVoipMetrics> voipMetricsOf(const StreamReport& stream);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_EXTENDED_REPORT_H
