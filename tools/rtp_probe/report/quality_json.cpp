// SPDX-License-Identifier: Apache-2.0
#include "report/quality_json.h"

#include <string>

namespace rtp_probe {

using json = nlohmann::ordered_json;

json lateAtPlayoutJson(const PlayoutDelays& delays,
                       const std::array<uint64_t, kMaxPlayoutDelays>& late) {
  json object = json::object();
  for (size_t i = 0; i < delays.count; ++i) object[std::to_string(delays.ms[i])] = late[i];
  return object;
}

namespace {

template <typename T>
json orNull(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

json voiceQualityJson(const VoiceQuality& quality) {
  const std::optional<EModelFigures>& rated = quality.figures;
  json out = {{"r_lq", rated ? json(rated->rLq) : json(nullptr)},
              {"r_cq", rated ? json(rated->rCq) : json(nullptr)},
              {"mos_lq", rated ? json(rated->mosLq) : json(nullptr)},
              {"mos_cq", rated ? json(rated->mosCq) : json(nullptr)},
              {"ppl_percent", orNull(quality.pplPercent)},
              {"burst_r", orNull(quality.burstR)},
              {"delay_ms", orNull(quality.delayMs)},
              {"playout_ms", orNull(quality.playoutMs)},
              {"codec", quality.codec.empty() ? json(nullptr) : json(quality.codec)},
              {"ie", quality.impairment ? json(quality.impairment->ie) : json(nullptr)},
              {"bpl", quality.impairment ? json(quality.impairment->bpl) : json(nullptr)},
              {"rtt_ms", orNull(quality.roundTripMs)}};
  out["reason"] = quality.reason.empty() ? json(nullptr) : json(quality.reason);
  return out;
}

json framesJson(const FrameFigures& frames) {
  if (!frames.framed) return nullptr;
  json span = nullptr;
  if (frames.spanMs) {
    span = {{"p50", frames.spanMs->p50Ms},
            {"p99", frames.spanMs->p99Ms},
            {"max", frames.spanMs->maxMs}};
  }
  return {{"received", frames.received},
          {"incomplete", frames.incomplete},
          {"span_ms", span},
          {"packets_mean", frames.packetsMean}};
}

}  // namespace rtp_probe
