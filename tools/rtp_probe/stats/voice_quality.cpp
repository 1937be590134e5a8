// SPDX-License-Identifier: Apache-2.0
#include "stats/voice_quality.h"

#include <algorithm>

namespace rtp_probe {
namespace {

// RFC 3551's audio encodings among the static payload types.
bool staticAudio(uint8_t payloadType) {
  // Types 1 and 2 fall between the two ranges and give false, as does everything from 19 up, the
  // dynamic types included: those need an SDP or an override to count as audio.
  return payloadType == 0 || (payloadType >= 3 && payloadType <= 18);
}

// The user's figures first, then those of the encoding an SDP named, then
// those of the static type unless an SDP named another encoding for it.
std::optional<CodecImpairment> impairmentOf(const VoiceQualityInputs& inputs,
                                            const VoiceQualitySettings& settings) {
  if (const auto given = settings.impairments.overrideOf(inputs.payloadType)) return given;
  // A named encoding is final: when its name has no known impairment the result is empty, and the
  // static type's figures are not tried, since the SDP may have given that number to another
  // encoding.
  if (!inputs.codec.name.empty()) return namedCodecImpairment(inputs.codec.name);
  return staticCodecImpairment(inputs.payloadType);
}

void addReason(std::string* reasons, const std::string& reason) {
  // The separator goes in only between reasons, so one estimate can gather several, such as a
  // missing Ie and an unknown round trip.
  if (!reasons->empty()) *reasons += "; ";
  *reasons += reason;
}

}  // namespace

// The result is an index into the delays, not milliseconds. The delays may stand in any order, and
// of equal ones the first wins. With 100 packets and delays 20, 40 and 60 ms late for 5, 1 and 0
// of them, the shares are 0.05, 0.01 and 0, so index 1 is chosen; were 9, 5 and 2 late, none would
// do and 60 ms would be taken.
std::optional<size_t> playoutChoice(const LatenessFigures& lateness, bool firstGiven) {
  const PlayoutDelays& delays = lateness.delays;
  if (lateness.packets == 0 || delays.count == 0) return std::nullopt;
  // A delay the user asked for is taken however many packets it makes late.
  if (firstGiven) return 0;
  size_t largest = 0;
  std::optional<size_t> smallestAcceptable;
  for (size_t i = 0; i < delays.count; ++i) {
    if (delays.ms[i] > delays.ms[largest]) largest = i;
    const bool acceptable = lateShare(lateness, i) <= kAcceptableLateShare;
    if (acceptable && (!smallestAcceptable || delays.ms[i] < delays.ms[*smallestAcceptable])) {
      smallestAcceptable = i;
    }
  }
  return smallestAcceptable.value_or(largest);
}

double lateShare(const LatenessFigures& lateness, size_t index) {
  // Guards the division and the array access; a 0 from here means nothing to measure, not that all
  // came in time.
  if (lateness.packets == 0 || index >= lateness.delays.count) return 0;
  return static_cast<double>(lateness.late[index]) / static_cast<double>(lateness.packets);
}

bool isAudio(uint8_t payloadType, const StreamCodec& codec) {
  // What the SDP says outranks the number: type 0 described as another medium is not audio.
  if (codec.media != MediaKind::kUnknown) return codec.media == MediaKind::kAudio;
  return staticAudio(payloadType);
}

VoiceQuality estimateVoiceQuality(const VoiceQualityInputs& inputs,
                                  const VoiceQualitySettings& settings) {
  VoiceQuality quality;
  quality.codec = inputs.codec.name;
  quality.roundTripMs = inputs.roundTripMs;
  quality.lossRuns = inputs.lossRuns;
  quality.impairment = impairmentOf(inputs, settings);
  // An impairment given by the user for this type makes it audio even where the SDP says
  // otherwise.
  const bool audio = isAudio(inputs.payloadType, inputs.codec) ||
                     settings.impairments.overrideOf(inputs.payloadType).has_value();
  if (!audio) {
    quality.reason = "not known to be audio";
    // It was looked up before the stream was known to be audio, so it is taken back here.
    quality.impairment.reset();
    return quality;
  }
  // No return here: loss, burst ratio and delay do not need the impairment and are still worked
  // out; only the figures stay empty.
  if (!quality.impairment) {
    addReason(&quality.reason, "no Ie and Bpl for payload type " +
                                   std::to_string(inputs.payloadType) +
                                   (quality.codec.empty() ? "" : " (" + quality.codec + ")") +
                                   ": give --codec-impairment PT=IE,BPL");
  }
  const std::optional<size_t> playout = playoutChoice(inputs.lateness, settings.playoutGiven);
  // Past this point expected is above 0, which the division for Ppl needs, and playout can be
  // dereferenced.
  if (inputs.expected == 0 || !playout) {
    addReason(&quality.reason, "no packets to rate");
    return quality;
  }
  const uint64_t late = inputs.lateness.late[*playout];
  quality.anyLate = late > 0;
  quality.playoutMs = inputs.lateness.delays.ms[*playout];
  const double unplayed = static_cast<double>(inputs.lost) + static_cast<double>(late);
  // With 1000 expected, 10 lost and 5 late, Ppl is 1.5. The cap holds it at 100 should lost and
  // late together exceed the expected.
  quality.pplPercent = std::min(100.0, 100 * unplayed / static_cast<double>(inputs.expected));
  // Built from lost packets alone: late ones raise Ppl but do not enter the runs.
  quality.burstR = burstRatio(inputs.lossRuns, inputs.received, inputs.lost);
  if (inputs.packetTimeMs <= 0) {
    addReason(&quality.reason, "the packet time is not known yet");
    return quality;
  }
  // A playout delay of 40 ms, packets of 20 ms and a round trip of 100 ms give 40 + 20 + 50 = 110
  // ms; without the round trip it is 60 ms, and the figures are still made, with the reason noted
  // below.
  quality.delayMs =
      *quality.playoutMs + inputs.packetTimeMs + (inputs.roundTripMs ? *inputs.roundTripMs / 2 : 0);
  if (!inputs.roundTripMs) {
    addReason(&quality.reason, "the round trip is not known: the delay leaves it out");
  }
  if (quality.impairment) {
    quality.figures =
        rateCall(*quality.impairment, *quality.pplPercent, *quality.burstR, *quality.delayMs);
  }
  return quality;
}

}  // namespace rtp_probe
