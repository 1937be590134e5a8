// SPDX-License-Identifier: Apache-2.0
#include "cli/settings_from_options.h"

#include "cli/probe_limits.h"
#include "session/call_profile.h"

#include <string>

namespace rtp_probe {

SocketSettings socketSettingsOf(const ProbeOptions& options) {
  SocketSettings settings;
  settings.dscp = options.dscp;
  settings.ecn = options.ecn;
  settings.priority = options.cos;
  settings.interfaceName = options.ifname;
  settings.sendBufferBytes = options.sndbuf;
  settings.receiveBufferBytes = options.rcvbuf;
  settings.blocking = options.blocking;
  return settings;
}

RtcpChannelSettings rtcpChannelSettingsOf(const ProbeOptions& options) {
  RtcpChannelSettings settings;
  settings.muxed = options.rtcpMux;
  settings.dscp = options.dscp;
  return settings;
}

size_t maxStreamsOf(const ProbeOptions& options) {
  if (options.maxStreams > 0) return options.maxStreams;
  return options.mode == ProbeMode::kAnalyze ? kAnalyzeMaxStreams : kLiveMaxStreams;
}

ReceiveSettings receiveSettingsOf(const ProbeOptions& options) {
  ReceiveSettings settings;
  settings.maxStreams = maxStreamsOf(options);
  for (const std::string& text : options.clockRates) {
    std::string ignored;
    if (const auto rate = parseClockRateOverride(text, &ignored))
      settings.clockRates.setOverride(*rate);
  }
  for (const std::string& text : options.codecImpairments) {
    std::string ignored;
    if (const auto given = parseCodecImpairment(text, &ignored)) {
      settings.voice.impairments.setOverride(*given);
    }
  }
  if (!options.playoutMs.empty()) {
    settings.voice.playoutGiven = true;
    settings.playoutDelays.count = 0;
    for (uint32_t delay : options.playoutMs) {
      settings.playoutDelays.ms[settings.playoutDelays.count++] = delay;
    }
  }
  return settings;
}

ReceiveSettings callReceiveSettingsOf(const ProbeOptions& options) {
  constexpr size_t kCallStreams = 4;
  ReceiveSettings settings = receiveSettingsOf(options);
  settings.maxStreams = kCallStreams;
  const CallProfile opus = callProfileOf(CallProfileKind::kOpus, kDefaultVideoMbps);
  settings.clockRates.setOverride(ClockRateOverride{opus.payloadType, opus.clockRate});
  return settings;
}

std::string callKeyOf(const ProbeOptions& options, std::optional<CallKey>* key) {
  key->reset();
  if (options.keyFile.empty()) return std::string();
  std::string problem;
  *key = CallKey::fromFile(options.keyFile, &problem);
  return *key ? std::string() : problem;
}

}  // namespace rtp_probe
