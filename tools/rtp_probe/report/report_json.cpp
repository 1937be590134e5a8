// SPDX-License-Identifier: Apache-2.0
#include "report/report_json.h"

#include "report/exit_status.h"
#include "report/quality_json.h"
#include "report/rtcp_json.h"
#include "report/run_warnings.h"
#include "report/verdict.h"

#include <ostream>

namespace rtp_probe {
namespace {

using json = nlohmann::ordered_json;

json latencyJson(const std::optional<LatencySummary>& latency) {
  if (!latency) return nullptr;
  return {{"p50", latency->p50Ms}, {"p99", latency->p99Ms}, {"max", latency->maxMs}};
}

json optionalJson(const std::optional<bool>& value) {
  if (!value) return nullptr;
  return *value;
}

json optionalJson(const std::optional<double>& value) {
  if (!value) return nullptr;
  return *value;
}

json streamJson(const StreamReport& stream) {
  const StreamCounts& counts = stream.counts;
  const LossPatternFigures& loss = stream.quality.loss;
  const LatenessFigures& lateness = stream.quality.lateness;
  return {{"ssrc", stream.ssrc},
          {"payload_type", stream.payloadType},
          {"codec", stream.codec.name.empty() ? json(nullptr) : json(stream.codec.name)},
          {"clock_source", clockSourceName(stream.codec.clockSource)},
          {"verdict", verdictLine(verdictFiguresOf(stream))},
          {"quality", voiceQualityJson(stream.voice)},
          {"received", counts.received},
          {"expected", counts.expected},
          {"lost", counts.lost},
          {"lost_at_ends", stream.lostAtEnds},
          {"loss_bursts", loss.lossBursts},
          {"max_loss_burst", loss.maxLossBurst},
          {"burst_density", loss.burstDensity},
          {"gap_density", loss.gapDensity},
          {"burst_duration_ms", loss.burstDurationMs},
          {"gap_duration_ms", loss.gapDurationMs},
          {"frames", framesJson(stream.quality.frames)},
          {"late_at_playout", lateAtPlayoutJson(lateness.delays, lateness.late)},
          {"duplicated", counts.duplicated},
          {"reordered", counts.reordered},
          {"wraps", counts.wraps},
          {"restarts", counts.restarts},
          {"strays", counts.strays},
          {"bytes", counts.bytes},
          {"first_sequence", counts.firstSequence},
          {"highest_sequence", counts.highestSequence},
          {"jitter_ms", counts.jitterMs},
          {"clock_rate", counts.clockRate},
          {"clock_rate_measured_hz", optionalJson(stream.quality.clock.measuredHz)},
          {"clock_drift_ms", optionalJson(stream.quality.clock.driftMs)},
          {"max_skew_ms", stream.quality.clock.maxSkewMs},
          {"jitter_mean_ms", counts.jitterMeanMs},
          {"jitter_max_ms", counts.jitterMaxMs},
          {"max_gap_ms", counts.maxGapMs},
          {"silent_tail_ms", optionalJson(stream.silentTailMs)},
          {"outages", counts.outages},
          {"longest_outage_ms", counts.longestOutageMs},
          {"sequence_jumps", counts.sequenceJumps},
          {"foreign_packets", stream.foreignPackets},
          {"ssrc_collisions", stream.collisions},
          {"moved", stream.moved}};
}

// The library's figures, under today's names of its log lines too.
json libraryJson(const LibraryObjectReport& object) {
  json entry = {{"role", object.role}, {"fd", object.fd}};
  entry["statistics"] = nullptr;
  entry["data_usage"] = nullptr;
  entry["stats"] = nullptr;
  if (!object.stats) return entry;
  const Sock_stats& stats = *object.stats;
  entry["statistics"] = {{"writeCount", stats.sent_datagrams},
                         {"writeFail", stats.send_failures},
                         {"writeSize", stats.sent_bytes},
                         {"receiveCount", stats.received_datagrams},
                         {"receiveSize", stats.received_bytes}};
  entry["data_usage"] = {{"sent_bytes", stats.sent_bytes},
                         {"received_bytes", stats.received_bytes}};
  entry["stats"] = {{"sent_datagrams", stats.sent_datagrams},
                    {"send_failures", stats.send_failures},
                    {"sent_bytes", stats.sent_bytes},
                    {"last_send_error", stats.last_send_error},
                    {"received_datagrams", stats.received_datagrams},
                    {"received_bytes", stats.received_bytes},
                    {"truncated_datagrams", stats.truncated_datagrams},
                    {"kernel_drops", stats.kernel_drops},
                    {"receive_buffer_bytes", stats.receive_buffer_bytes},
                    {"send_buffer_bytes", stats.send_buffer_bytes},
                    {"receive_calls", stats.receive_calls},
                    {"receive_failures", stats.receive_failures},
                    {"last_receive_error", stats.last_receive_error},
                    {"control_truncated", stats.control_truncated},
                    {"coalesced_reads", stats.coalesced_reads},
                    {"receive_batch", stats.receive_batch}};
  return entry;
}

json libraryLogJson(const LibraryLogFigures& log) {
  json entry = {{"warnings", log.warnings}, {"errors", log.errors}};
  entry["last_error"] = nullptr;
  if (!log.lastError.empty()) entry["last_error"] = log.lastError;
  return entry;
}

json receivedTosJson(const ReceivedTos& tos) {
  json counts = json::object();
  for (unsigned byte = 0; byte < 256; ++byte) {
    const uint64_t count = tos.countOf(static_cast<uint8_t>(byte));
    if (count > 0) counts[std::to_string(byte)] = count;
  }
  return counts;
}

// Where an analyze run's datagrams came from, at the top of its report.
void addCaptureSource(const CaptureReport& capture, json* out) {
  (*out)["source"] = "capture";
  (*out)["link_type"] = capture.linkType;
  (*out)["file"] = capture.file;
  const CaptureFigures& figures = capture.figures;
  // clang-format off
  (*out)["capture"] = {{"records", figures.records},
                       {"udp_datagrams", figures.udpDatagrams},
                       {"other_udp", figures.otherUdp},
                       {"coalesced", figures.coalesced},
                       {"not_udp", figures.notUdp},
                       {"fragments", figures.fragments},
                       {"truncated", figures.truncated},
                       {"malformed", figures.malformed},
                       {"damage", nullptr}};
  // clang-format on
  if (!capture.damage.empty()) (*out)["capture"]["damage"] = capture.damage;
  (*out)["sip_messages"] = capture.sipMessages;
  (*out)["sdp_sessions"] = capture.sdpSessions;
  (*out)["sip_malformed"] = capture.sipMalformed;
}

void addSendSide(const ProbeReport& report, json* out) {
  (*out)["sent"] = nullptr;
  if (!report.send) return;
  (*out)["sent"] = report.send->sent;
  (*out)["send_failures"] = report.send->failures;
  (*out)["send_rate_pps"] = report.send->packetsPerSecond;
  (*out)["rate_achieved_ratio"] = optionalJson(rateAchievedRatio(report));
  (*out)["send_bytes"] = report.send->bytes;
  (*out)["dropped_by_library"] = report.send->droppedByLibrary;
  if (report.plan) {
    (*out)["ssrc"] = report.plan->ssrc;
    (*out)["first_sequence"] = report.plan->firstSequence;
  }
}

// Stands for the streams in a report written one stream at a time.
constexpr const char* kStreamsPlaceholder = "\x01streams\x01";

void addReceiveSide(const ReceiveSummary& receive, bool withStreams, json* out) {
  (*out)["received"] = receive.received;
  (*out)["datagrams"] = receive.datagrams;
  (*out)["not_rtp"] = receive.notRtp;
  (*out)["rtcp_datagrams"] = receive.rtcp;
  (*out)["truncated"] = receive.truncated;
  (*out)["empty"] = receive.empty;
  (*out)["invalid_timestamps"] = receive.invalidTimestamps;
  (*out)["rtp_packets"] = receive.rtpPackets;
  (*out)["untracked_packets"] = receive.untrackedPackets;
  (*out)["untracked_sources"] = receive.untrackedSources;
  (*out)["evicted_streams"] = receive.evictedStreams;
  (*out)["foreign_packets"] = receive.foreignPackets;
  (*out)["ssrc_collisions"] = receive.ssrcCollisions;
  (*out)["moved"] = receive.movedStreams;
  (*out)["expected"] = receive.expected;
  (*out)["lost"] = receive.lost;
  (*out)["lost_at_ends"] = receive.lostAtEnds;
  (*out)["outages"] = receive.outages;
  (*out)["longest_outage_ms"] = receive.longestOutageMs;
  (*out)["duplicated"] = receive.duplicated;
  (*out)["reordered"] = receive.reordered;
  (*out)["jitter_ms"] = receive.jitterMs;
  (*out)["jitter_mean_ms"] = receive.jitterMeanMs;
  (*out)["jitter_max_ms"] = receive.jitterMaxMs;
  (*out)["latency_ms"] = latencyJson(receive.latency);
  (*out)["receive_rate_pps"] = receive.packetsPerSecond;
  (*out)["receive_rate_mbps"] = receive.megabitsPerSecond;
  if (!withStreams) {
    (*out)["streams"] = kStreamsPlaceholder;
    return;
  }
  json streams = json::array();
  for (const StreamReport& stream : receive.streams) streams.push_back(streamJson(stream));
  (*out)["streams"] = streams;
}

json reportJson(const ProbeReport& report, bool withStreams) {
  json out = {{"mode", probeModeName(report.mode)}, {"version", RTP_PROBE_VERSION}};
  if (!report.local.empty()) out["local"] = report.local;
  if (!report.peer.empty()) out["peer"] = report.peer;
  if (report.capture) addCaptureSource(*report.capture, &out);
  addSendSide(report, &out);
  if (report.receive) addReceiveSide(*report.receive, withStreams, &out);
  out["tos"] = nullptr;
  if (report.typeOfService) {
    out["tos"] = {{"socket", report.typeOfService->socketRole},
                  {"option", report.typeOfService->option},
                  {"value", report.typeOfService->value},
                  {"dscp", report.typeOfService->value >> 2},
                  {"ecn", report.typeOfService->value & 3}};
  }
  json library = json::array();
  for (const LibraryObjectReport& object : report.library) library.push_back(libraryJson(object));
  out["library"] = library;
  out["library_log"] = libraryLogJson(report.libraryLog);
  out["slot_mismatches"] = report.slotMismatches;
  out["kernel_drops"] = nullptr;
  if (report.kernelDrops >= 0) out["kernel_drops"] = report.kernelDrops;
  out["datagrams_per_receive_call"] = nullptr;
  if (const std::optional<double> perCall = datagramsPerReceiveCall(report)) {
    out["datagrams_per_receive_call"] = *perCall;
  }
  out["received_tos"] = nullptr;
  if (report.receivedTos) out["received_tos"] = receivedTosJson(*report.receivedTos);
  out["rtcp"] = rtcpJson(report.rtcp);
  out["far_end_known"] = optionalJson(farEndKnown(report));
  out["interrupted"] = report.interrupted;
  out["exit_status"] = exitStatusOf(report);
  return out;
}

}  // namespace

json reportToJson(const ProbeReport& report) { return reportJson(report, true); }

// The streams, a few KiB of JSON values each, are built and written one by
// one into the text of the rest: ten thousand of them as one tree took more
// memory than the streams themselves.
void writeReportJson(const ProbeReport& report, int indent, std::ostream& out) {
  const bool manyStreams = report.receive && !report.receive->streams.empty();
  const std::string text = reportJson(report, !manyStreams).dump(indent);
  const std::string placeholder = json(kStreamsPlaceholder).dump();
  const size_t at = manyStreams ? text.find(placeholder) : std::string::npos;
  if (at == std::string::npos) {
    out << text;
    return;
  }
  // The streams sit one level in: their entries two, their keys three.
  const std::string itemIndent =
      indent >= 0 ? std::string(2 * static_cast<size_t>(indent), ' ') : std::string();
  out.write(text.data(), static_cast<std::streamsize>(at));
  out << '[';
  bool first = true;
  for (const StreamReport& stream : report.receive->streams) {
    std::string one = streamJson(stream).dump(indent);
    if (!first) out << ',';
    first = false;
    if (indent < 0) {
      out << one;
      continue;
    }
    // Indented in a string and written at once: a character at a time, a
    // stream tied to stdio takes a lock and a call for each.
    std::string indented = "\n" + itemIndent;
    indented.reserve(2 * one.size());
    for (const char c : one) {
      indented += c;
      if (c == '\n') indented += itemIndent;
    }
    out << indented;
  }
  if (indent >= 0) out << '\n' << std::string(static_cast<size_t>(indent), ' ');
  out << ']';
  out.write(text.data() + at + placeholder.size(),
            static_cast<std::streamsize>(text.size() - at - placeholder.size()));
}

json streamToJson(const StreamReport& stream) { return streamJson(stream); }

}  // namespace rtp_probe
