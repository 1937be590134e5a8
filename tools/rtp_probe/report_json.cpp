// The report as one JSON object; the keys are what scripts rely on.

#include "probe_report.h"

#include <ostream>

namespace rtp_probe {
namespace {

using json = nlohmann::ordered_json;

const char* modeName(ProbeMode mode) {
  switch (mode) {
    case ProbeMode::kSend:
      return "send";
    case ProbeMode::kReceive:
      return "recv";
    case ProbeMode::kLoopback:
      break;
  }
  return "loopback";
}

json latencyJson(const std::optional<LatencySummary>& latency) {
  if (!latency) return nullptr;
  return {{"p50", latency->p50Ms}, {"p99", latency->p99Ms}, {"max", latency->maxMs}};
}

json streamJson(const StreamReport& stream) {
  const StreamCounts& counts = stream.counts;
  return {{"ssrc", stream.ssrc},
          {"payload_type", stream.payloadType},
          {"received", counts.received},
          {"expected", counts.expected},
          {"lost", counts.lost},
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
          {"jitter_mean_ms", counts.jitterMeanMs},
          {"jitter_max_ms", counts.jitterMaxMs},
          {"max_gap_ms", counts.maxGapMs},
          {"sequence_jumps", counts.sequenceJumps}};
}

json libraryJson(const LibraryObjectReport& object) {
  json entry = {{"role", object.role}, {"fd", object.fd}};
  const SocketCounters& counters = object.counters;
  entry["statistics"] = nullptr;
  if (counters.lastStatistics) {
    const StatisticsLine& line = *counters.lastStatistics;
    entry["statistics"] = {{"writeCount", line.writeCount},
                           {"writeFail", line.writeFail},
                           {"writeSize", line.writeSize},
                           {"receiveCount", line.receiveCount},
                           {"receiveSize", line.receiveSize}};
  }
  entry["data_usage"] = nullptr;
  if (counters.dataUsage) {
    entry["data_usage"] = {{"sent_bytes", counters.dataUsage->sentBytes},
                           {"received_bytes", counters.dataUsage->receivedBytes}};
  }
  return entry;
}

void addSendSide(const ProbeReport& report, json* out) {
  (*out)["sent"] = nullptr;
  if (!report.send) return;
  (*out)["sent"] = report.send->sent;
  (*out)["send_failures"] = report.send->failures;
  (*out)["send_rate_pps"] = report.send->packetsPerSecond;
  (*out)["send_bytes"] = report.send->bytes;
  if (report.plan) {
    (*out)["ssrc"] = report.plan->ssrc;
    (*out)["first_sequence"] = report.plan->firstSequence;
  }
}

void addReceiveSide(const ReceiveSummary& receive, json* out) {
  (*out)["received"] = receive.received;
  (*out)["datagrams"] = receive.datagrams;
  (*out)["not_rtp"] = receive.notRtp;
  (*out)["rtcp_datagrams"] = receive.rtcp;
  (*out)["truncated"] = receive.truncated;
  (*out)["empty"] = receive.empty;
  (*out)["invalid_timestamps"] = receive.invalidTimestamps;
  (*out)["untracked_packets"] = receive.untrackedPackets;
  (*out)["expected"] = receive.expected;
  (*out)["lost"] = receive.lost;
  (*out)["duplicated"] = receive.duplicated;
  (*out)["reordered"] = receive.reordered;
  (*out)["jitter_ms"] = receive.jitterMs;
  (*out)["latency_ms"] = latencyJson(receive.latency);
  (*out)["receive_rate_pps"] = receive.packetsPerSecond;
  (*out)["receive_rate_mbps"] = receive.megabitsPerSecond;
  json streams = json::array();
  for (const StreamReport& stream : receive.streams) streams.push_back(streamJson(stream));
  (*out)["streams"] = streams;
}

}  // namespace

json reportToJson(const ProbeReport& report) {
  json out = {{"mode", modeName(report.mode)}};
  if (!report.local.empty()) out["local"] = report.local;
  if (!report.peer.empty()) out["peer"] = report.peer;
  addSendSide(report, &out);
  if (report.receive) addReceiveSide(*report.receive, &out);
  out["tos"] = nullptr;
  if (report.typeOfService) {
    out["tos"] = {{"socket", report.typeOfService->socketRole},
                  {"option", report.typeOfService->option},
                  {"value", report.typeOfService->value},
                  {"dscp", report.typeOfService->value >> 2}};
  }
  json library = json::array();
  for (const LibraryObjectReport& object : report.library) library.push_back(libraryJson(object));
  out["library"] = library;
  out["slot_mismatches"] = report.slotMismatches;
  out["exit_status"] = exitStatusOf(report);
  return out;
}

}  // namespace rtp_probe
