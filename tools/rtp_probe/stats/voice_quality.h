// SPDX-License-Identifier: Apache-2.0
// The E-model's estimate of one audio stream (stats/e_model.h) from what the
// probe measured of it: Ppl the share of expected packets lost or too late
// for the playout delay in use, BurstR from its runs of lost packets, and
// the one-way delay d = half the round trip (when known) + the playout
// delay + the packet time. A part that cannot be known leaves the figures
// that need it empty and says why.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_VOICE_QUALITY_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_VOICE_QUALITY_H

#include "stats/e_model.h"
#include "stats/playout_lateness.h"
#include "stats/stream_codec.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace rtp_probe {

// Below this MOS-CQ (R about 60) most users are dissatisfied: a call that
// would not do.
constexpr double kUnusableMos = 3.1;
// A jitter buffer that gets more than this share late plays no stream.
constexpr double kAcceptableLateShare = 0.01;

struct VoiceQualitySettings {
  CodecImpairments impairments;  // --codec-impairment.
  // --playout-ms was given: its first delay is the playout delay in use.
  bool playoutGiven = false;
};

// What the estimate of one stream is made of.
struct VoiceQualityInputs {
  uint8_t payloadType = 0;
  StreamCodec codec;
  uint64_t expected = 0;
  uint64_t received = 0;
  uint64_t lost = 0;
  uint64_t lossRuns = 0;  // Runs of consecutive lost packets.
  double packetTimeMs = 0;
  LatenessFigures lateness;
  std::optional<double> roundTripMs;
};

struct VoiceQuality {
  std::string codec;  // Empty when unknown.
  std::optional<CodecImpairment> impairment;
  std::optional<double> pplPercent;
  std::optional<double> burstR;
  std::optional<double> delayMs;
  std::optional<uint32_t> playoutMs;
  std::optional<double> roundTripMs;
  uint64_t lossRuns = 0;
  bool anyLate = false;  // Ppl holds packets that came too late, not only lost ones.
  std::optional<EModelFigures> figures;
  // Why figures or parts are missing; empty when nothing is.
  std::string reason;
};

// The delay of `lateness` a jitter buffer would use: the first one asked for
// when `firstGiven`, else the smallest with at most 1% late, else the
// largest; nothing without delays or packets.
std::optional<size_t> playoutChoice(const LatenessFigures& lateness, bool firstGiven);

// The share of `lateness.packets` late at delay `index`, 0..1.
double lateShare(const LatenessFigures& lateness, size_t index);

// Whether the stream is audio as far as anyone said: its SDP's media, or a
// static payload type of an audio encoding.
bool isAudio(uint8_t payloadType, const StreamCodec& codec);

VoiceQuality estimateVoiceQuality(const VoiceQualityInputs& inputs,
                                  const VoiceQualitySettings& settings);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_VOICE_QUALITY_H
