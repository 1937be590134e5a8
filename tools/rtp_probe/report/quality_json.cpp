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
