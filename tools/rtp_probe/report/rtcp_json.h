// SPDX-License-Identifier: Apache-2.0
// The "rtcp" object of the report and of the sending side's interval lines.
#ifndef QUORIN_TOOLS_RTP_PROBE_REPORT_RTCP_JSON_H
#define QUORIN_TOOLS_RTP_PROBE_REPORT_RTCP_JSON_H

#include "stats/rtcp_summary.h"

#include <nlohmann/json.hpp>

namespace rtp_probe {

// {"sender_reports": N, "receiver_reports": N, "rtt_ms": X or null,
//  "remote_lost": N or null, "remote_jitter_ms": X or null, ...}
nlohmann::ordered_json rtcpJson(const RtcpSummary& rtcp);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_REPORT_RTCP_JSON_H
