// SPDX-License-Identifier: Apache-2.0
#include "report/run_warnings.h"

#include "report/stream_playability.h"

#include <cstdio>
#include <utility>

namespace rtp_probe {
namespace {

double askedPacketsPerSecond(const SendPlan& plan) {
  return plan.rate * (plan.framePackets > 0 ? plan.framePackets : 1);
}

// A stream nobody gave a clock for, counted at the default: its jitter and
// lateness are off by the ratio of the clocks unless they agree.
void warnOfUnknownClocks(const ReceiveSummary& receive, std::vector<std::string>* warnings) {
  for (const StreamReport& stream : receive.streams) {
    const std::optional<double> measured = stream.quality.clock.measuredHz;
    if (stream.codec.clockSource != ClockSource::kDefault || !measured) continue;
    const std::optional<uint32_t> rate = snapClockRate(*measured);
    if (rate && *rate == stream.counts.clockRate) continue;
    char text[320];
    const unsigned type = stream.payloadType;
    if (rate) {
      snprintf(text, sizeof(text),
               "SSRC 0x%08x: no SDP or --clock-rate gives payload type %u's clock; its timestamps "
               "run at %g kHz, but its jitter and lateness were counted at %g kHz: give "
               "--clock-rate %u=%u",
               stream.ssrc, type, *rate / 1000.0, stream.counts.clockRate / 1000.0, type, *rate);
    } else {
      snprintf(text, sizeof(text),
               "SSRC 0x%08x: no SDP or --clock-rate gives payload type %u's clock, and its "
               "timestamps run at %.0f a second, no usual rate: its jitter and lateness were "
               "counted at %g kHz",
               stream.ssrc, type, *measured, stream.counts.clockRate / 1000.0);
    }
    warnings->emplace_back(text);
  }
}

}  // namespace

bool tooMuchUntracked(const ReceiveSummary& receive) {
  return static_cast<double>(receive.untrackedPackets) >
         kUntrackedShareLimit * static_cast<double>(receive.rtpPackets);
}

std::optional<bool> farEndKnown(const ProbeReport& report) {
  switch (report.mode) {
    case ProbeMode::kLoopback:
      return true;
    case ProbeMode::kSend:
      return report.rtcpEnabled && report.rtcp.remoteLost.has_value();
    case ProbeMode::kReceive:
    case ProbeMode::kAnalyze:
    case ProbeMode::kServe:
    case ProbeMode::kCall:
      break;
  }
  return std::nullopt;
}

std::optional<double> rateAchievedRatio(const ProbeReport& report) {
  if (!report.send || !report.plan || report.send->packetsPerSecond <= 0) return std::nullopt;
  const double asked = askedPacketsPerSecond(*report.plan);
  if (asked <= 0) return std::nullopt;
  return report.send->packetsPerSecond / asked;
}

std::vector<std::string> runWarnings(const ProbeReport& report) {
  std::vector<std::string> warnings;
  // Without RTCP the user chose not to know; with it, silence from the far
  // end (one that sends its reports elsewhere, or none) must not read as "no
  // loss there".
  const std::optional<bool> known = farEndKnown(report);
  if (report.rtcpEnabled && known && !*known) {
    warnings.push_back(
        "no receiver report about the stream came back: the far end's loss and jitter and the "
        "round trip are unknown");
  }
  if (report.rtcp.remoteUnconfirmed.value_or(0) > 0) {
    char text[200];
    snprintf(text, sizeof(text),
             "the far end did not answer the last sender report (with BYE): %llu packets sent "
             "after its latest report are unconfirmed",
             static_cast<unsigned long long>(*report.rtcp.remoteUnconfirmed));
    warnings.emplace_back(text);
  }
  if (report.receive) {
    for (const StreamReport& stream : report.receive->streams) {
      if (stream.silentTailMs.value_or(0) <= kLongSilentTailMs) continue;
      char text[200];
      snprintf(text, sizeof(text),
               "SSRC 0x%08x: nothing arrived in the last %.1f s of the run and its sender said no "
               "BYE: what it sent then is in no figure",
               stream.ssrc, *stream.silentTailMs / 1000);
      warnings.emplace_back(text);
    }
  }
  const std::optional<double> ratio = rateAchievedRatio(report);
  if (ratio && *ratio < kLowRateRatio) {
    char text[160];
    snprintf(text, sizeof(text), "sent %.1f packets/s, %.1f%% of the %.10g asked",
             report.send->packetsPerSecond, *ratio * 100, askedPacketsPerSecond(*report.plan));
    warnings.emplace_back(text);
  }
  if (report.receive && tooMuchUntracked(*report.receive)) {
    const ReceiveSummary& receive = *report.receive;
    char text[240];
    snprintf(text, sizeof(text),
             "%llu of %llu RTP packets (%.1f%%), from about %llu sources, went untracked: they "
             "are in no stream's figures (--max-streams)",
             static_cast<unsigned long long>(receive.untrackedPackets),
             static_cast<unsigned long long>(receive.rtpPackets),
             100.0 * static_cast<double>(receive.untrackedPackets) /
                 static_cast<double>(receive.rtpPackets),
             static_cast<unsigned long long>(receive.untrackedSources));
    warnings.emplace_back(text);
  }
  if (report.receive && report.receive->foreignPackets > 0) {
    char text[200];
    snprintf(text, sizeof(text),
             "%llu packets with a tracked stream's SSRC came from another address (%llu "
             "collisions or loops): they are not in its figures",
             static_cast<unsigned long long>(report.receive->foreignPackets),
             static_cast<unsigned long long>(report.receive->ssrcCollisions));
    warnings.emplace_back(text);
  }
  if (report.receive) {
    warnOfUnknownClocks(*report.receive, &warnings);
    for (std::string& line : unplayableStreams(*report.receive))
      warnings.push_back(std::move(line));
  }
  return warnings;
}

}  // namespace rtp_probe
