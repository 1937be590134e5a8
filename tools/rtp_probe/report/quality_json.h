// SPDX-License-Identifier: Apache-2.0
// The JSON of a stream's loss patterns, frames and lateness, in the report
// and in the receiving side's interval lines.
#ifndef QUORIN_TOOLS_RTP_PROBE_REPORT_QUALITY_JSON_H
#define QUORIN_TOOLS_RTP_PROBE_REPORT_QUALITY_JSON_H

#include "stats/playout_lateness.h"
#include "stats/video_frames.h"
#include "stats/voice_quality.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>

namespace rtp_probe {

// {"20": N, "50": N, ...}, by delay in ms, in the order asked for.
nlohmann::ordered_json lateAtPlayoutJson(const PlayoutDelays& delays,
                                         const std::array<uint64_t, kMaxPlayoutDelays>& late);

// {"received", "incomplete", "span_ms": {"p50", "p99", "max"} or null,
//  "packets_mean"}; null for a stream whose markers do not end frames.
nlohmann::ordered_json framesJson(const FrameFigures& frames);

// {"r_lq", "r_cq", "mos_lq", "mos_cq", "ppl_percent", "burst_r", "delay_ms",
//  "playout_ms", "codec", "ie", "bpl", "rtt_ms", "reason"}: null where a
// part is unknown, and the reason (null when there is none).
nlohmann::ordered_json voiceQualityJson(const VoiceQuality& quality);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_REPORT_QUALITY_JSON_H
