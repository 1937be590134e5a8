// SPDX-License-Identifier: Apache-2.0
#include "report/stream_playability.h"

#include "report/verdict.h"

#include <cstdio>

namespace rtp_probe {
namespace {

std::string streamName(const StreamReport& stream) {
  char text[160];
  snprintf(text, sizeof(text), "SSRC 0x%08x (%s)", stream.ssrc,
           streamKindText(stream.payloadType, stream.counts.clockRate).c_str());
  return text;
}

void checkLateness(const StreamReport& stream, std::vector<std::string>* lines) {
  const LatenessFigures& lateness = stream.quality.lateness;
  if (lateness.packets == 0 || lateness.delays.count == 0) return;
  size_t largest = 0;
  for (size_t i = 1; i < lateness.delays.count; ++i) {
    if (lateness.delays.ms[i] > lateness.delays.ms[largest]) largest = i;
  }
  const double share = lateShare(lateness, largest);
  if (share <= kAcceptableLateShare) return;
  char text[256];
  snprintf(text, sizeof(text),
           "%s would not play: %.1f%% of its packets late even at a %u ms jitter buffer, the "
           "largest asked for",
           streamName(stream).c_str(), share * 100, lateness.delays.ms[largest]);
  lines->emplace_back(text);
}

void checkVoice(const StreamReport& stream, std::vector<std::string>* lines) {
  const std::optional<EModelFigures>& voice = stream.voice.figures;
  if (!voice || voice->mosCq >= kUnusableMos) return;
  char text[256];
  snprintf(text, sizeof(text), "%s would not do for a call: MOS-CQ %.2f (R %.1f), below %.1f",
           streamName(stream).c_str(), voice->mosCq, voice->rCq, kUnusableMos);
  lines->emplace_back(text);
}

}  // namespace

std::vector<std::string> unplayableStreams(const ReceiveSummary& receive) {
  std::vector<std::string> lines;
  for (const StreamReport& stream : receive.streams) {
    checkLateness(stream, &lines);
    checkVoice(stream, &lines);
  }
  return lines;
}

}  // namespace rtp_probe
