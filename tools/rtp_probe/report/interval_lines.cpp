// SPDX-License-Identifier: Apache-2.0
#include "report/interval_lines.h"

#include "report/quality_json.h"
#include "report/rtcp_json.h"
#include "report/verdict.h"
#include "stats/stream_marks.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ostream>
#include <string>

namespace rtp_probe {
namespace {

using json = nlohmann::ordered_json;

uint64_t growth(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

double megabitsPerSecond(uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) * 8 / 1e6 / seconds : 0;
}

std::string intervalText(double startS, double endS) {
  char text[48];
  snprintf(text, sizeof(text), "[%7.2f-%7.2f s]", startS, endS);
  return text;
}

std::string remoteText(const RtcpSummary& rtcp) {
  if (!rtcp.remoteLost) return "no receiver report yet";
  char text[160];
  snprintf(text, sizeof(text), "far end lost %" PRId64 ", jitter %.3f ms", *rtcp.remoteLost,
           rtcp.remoteJitterMs.value_or(0));
  std::string line = text;
  if (rtcp.rttMs) {
    snprintf(text, sizeof(text), ", rtt %.3f ms", *rtcp.rttMs);
    line += text;
  }
  return line;
}

// The interval's own voice estimate, from the loss it decided and the
// packets it had late, for a stream that is rated at all.
// The loss is the interval's growth of the counts, which is known at once,
// where the decided numbers of the verdict lag a window behind.
std::optional<EModelFigures> intervalVoice(const StreamReport& stream,
                                           const VerdictFigures& interval, uint64_t expected,
                                           uint64_t lost, const VoiceQualitySettings& settings,
                                           std::optional<double> roundTripMs) {
  if (!stream.voice.figures) return std::nullopt;
  VoiceQualityInputs inputs;
  inputs.payloadType = stream.payloadType;
  inputs.codec = stream.codec;
  inputs.expected = expected;
  inputs.lost = std::min(expected, lost);
  inputs.received = expected - inputs.lost;
  inputs.lossRuns = interval.lossBursts;
  inputs.packetTimeMs = stream.quality.loss.packetTimeMs;
  inputs.lateness = stream.quality.lateness;
  inputs.lateness.late = interval.late;
  inputs.lateness.packets = interval.latenessPackets;
  inputs.roundTripMs = roundTripMs;
  return estimateVoiceQuality(inputs, settings).figures;
}

}  // namespace

IntervalLines::IntervalLines(bool json, std::ostream& out, StatusLine& status, int64_t startNs)
    : mJson(json), mOut(out), mStatus(status), mStartNs(startNs), mLastNs(startNs) {}

double IntervalLines::secondsSinceStart(int64_t ns) const {
  return static_cast<double>(ns - mStartNs) / 1e9;
}

void IntervalLines::emit(const std::string& line) {
  mStatus.clear();
  mOut << line << std::endl;
}

IntervalLines::StreamMark IntervalLines::markOf(const StreamReport& stream) {
  StreamMark mark;
  mark.received = stream.counts.received;
  mark.expected = stream.counts.expected;
  mark.bytes = stream.counts.bytes;
  mark.frames = stream.quality.frames.received;
  mark.incompleteFrames = stream.quality.frames.incomplete;
  mark.latenessPackets = stream.quality.lateness.packets;
  mark.late = stream.quality.lateness.late;
  return mark;
}

void IntervalLines::printReceive(const ReceiveSummary& now, int64_t nowNs) {
  const double startS = secondsSinceStart(mLastNs);
  const double endS = secondsSinceStart(nowNs);
  const double seconds = endS - startS;
  json streams = json::array();
  std::string text;
  for (const StreamReport& stream : now.streams) {
    StreamMark& mark = mStreams[stream.ssrc];
    const StreamMark end = markOf(stream);
    const StreamCounts& counts = stream.counts;
    const uint64_t packets = growth(end.received, mark.received);
    const uint64_t expected = growth(end.expected, mark.expected);
    const uint64_t lost = growth(expected, packets);
    const double mbps = megabitsPerSecond(growth(end.bytes, mark.bytes), seconds);
    // The interval's verdict: the numbers and runs decided in it (late
    // packets still on their way are not lost yet), the frames and packets it
    // added.
    const LossPatternFigures& loss = stream.quality.loss;
    VerdictFigures verdict = verdictFiguresOf(stream);
    verdict.expected = loss.intervalDecided;
    verdict.lost = loss.intervalLost;
    verdict.lossBursts = loss.intervalLossBursts;
    verdict.maxLossBurst = loss.intervalMaxLossBurst;
    verdict.frames = growth(end.frames, mark.frames);
    verdict.incompleteFrames = growth(end.incompleteFrames, mark.incompleteFrames);
    verdict.latenessPackets = growth(end.latenessPackets, mark.latenessPackets);
    for (size_t i = 0; i < kMaxPlayoutDelays; ++i) {
      verdict.late[i] = growth(end.late[i], mark.late[i]);
    }
    verdict.voice =
        intervalVoice(stream, verdict, expected, lost, now.voiceSettings, now.roundTripMs);
    mark = end;
    const std::string verdictText = verdictLine(verdict);
    if (mJson) {
      json frames = nullptr;
      if (verdict.framed) {
        frames = {{"received", verdict.frames}, {"incomplete", verdict.incompleteFrames}};
      }
      streams.push_back({{"ssrc", stream.ssrc},
                         {"verdict", verdictText},
                         {"packets", packets},
                         {"bitrate_mbps", mbps},
                         {"lost", lost},
                         {"loss_bursts", verdict.lossBursts},
                         {"max_loss_burst", verdict.maxLossBurst},
                         {"frames", frames},
                         {"late_at_playout", lateAtPlayoutJson(verdict.delays, verdict.late)},
                         {"jitter_ms", counts.jitterMs}});
      continue;
    }
    char line[200];
    snprintf(line, sizeof(line),
             "%s SSRC 0x%08x: %" PRIu64 " packets, %.2f Mbit/s, lost %" PRIu64
             " (%.2f%%), jitter %.3f ms",
             intervalText(startS, endS).c_str(), stream.ssrc, packets, mbps, lost,
             expected > 0 ? 100.0 * static_cast<double>(lost) / static_cast<double>(expected) : 0,
             counts.jitterMs);
    if (!text.empty()) text += '\n';
    text += intervalText(startS, endS) + " " + verdictText + '\n' + line;
  }
  keepMarksOfTracked(now.streams, &mStreams);
  mLastNs = nowNs;
  if (mJson) {
    emit(json{{"interval", {{"start_s", startS}, {"end_s", endS}}}, {"streams", streams}}.dump());
  } else {
    emit(text.empty() ? intervalText(startS, endS) + " no packets" : text);
  }
}

void IntervalLines::printSend(const SendResult& now, const RtcpSummary& rtcp, int64_t nowNs) {
  const double startS = secondsSinceStart(mLastNs);
  const double endS = secondsSinceStart(nowNs);
  const uint64_t packets = growth(now.sent, mSent);
  const double mbps = megabitsPerSecond(growth(now.bytes, mSentBytes), endS - startS);
  mSent = now.sent;
  mSentBytes = now.bytes;
  mLastNs = nowNs;
  if (mJson) {
    emit(json{{"interval", {{"start_s", startS}, {"end_s", endS}}},
              {"sent", packets},
              {"bitrate_mbps", mbps},
              {"rtcp", rtcpJson(rtcp)}}
             .dump());
    return;
  }
  char line[200];
  snprintf(line, sizeof(line), "%s sent %" PRIu64 " packets, %.2f Mbit/s; ",
           intervalText(startS, endS).c_str(), packets, mbps);
  emit(line + remoteText(rtcp));
}

void IntervalLines::printSendEnd(const SendResult& now, const RtcpSummary& rtcp, int64_t nowNs) {
  if (now.sent > mSent) printSend(now, rtcp, nowNs);
}

}  // namespace rtp_probe
