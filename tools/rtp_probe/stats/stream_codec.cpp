// SPDX-License-Identifier: Apache-2.0
#include "stats/stream_codec.h"

#include <cmath>

namespace rtp_probe {

// Names the origin of a clock rate, and matches a measured rate to a usual one; neither keeps
// state.
const char* clockSourceName(ClockSource source) {
  switch (source) {
    case ClockSource::kStatic:
      return "static";
    case ClockSource::kSdp:
      return "sdp";
    case ClockSource::kOption:
      return "option";
    case ClockSource::kInferred:
      return "inferred";
    case ClockSource::kDefault:
      break;
  }
  return "default";
}

std::optional<uint32_t> snapClockRate(double unitsPerSecond) {
  constexpr uint32_t kUsualRates[] = {8000, 12000, 16000, 24000, 32000, 44100, 48000, 90000};
  constexpr double kTolerance = 0.02;
  if (!std::isfinite(unitsPerSecond) || unitsPerSecond <= 0) return std::nullopt;
  for (const uint32_t rate : kUsualRates) {
    // The bands never overlap, so their order does not matter: 47,200 is 1.7% below 48,000 but 7%
    // above 44,100, which gives 48,000.
    if (std::fabs(unitsPerSecond / rate - 1) <= kTolerance) return rate;
  }
  return std::nullopt;
}

}  // namespace rtp_probe
