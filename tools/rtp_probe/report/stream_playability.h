// SPDX-License-Identifier: Apache-2.0
// Whether a received stream would play at all, whatever its counts say: a
// jitter buffer as large as the largest asked for still gets more than 1% of
// its packets late, or an audio stream's estimated MOS-CQ is below 3.1 (R
// under 60). A run that finds such a stream does not end OK.
#ifndef QUORIN_TOOLS_RTP_PROBE_REPORT_STREAM_PLAYABILITY_H
#define QUORIN_TOOLS_RTP_PROBE_REPORT_STREAM_PLAYABILITY_H

#include "stats/receive_statistics.h"

#include <string>
#include <vector>

namespace rtp_probe {

// A line for each reason each stream would not play, naming the stream and
// the figure; empty when every stream would.
std::vector<std::string> unplayableStreams(const ReceiveSummary& receive);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_REPORT_STREAM_PLAYABILITY_H
