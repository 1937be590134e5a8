// SPDX-License-Identifier: Apache-2.0
#include "report/call_report.h"

#include "report/report_json.h"

#include <cstdio>
#include <iomanip>
#include <sstream>

namespace rtp_probe {
namespace {

using json = nlohmann::ordered_json;

// JSON null for no samples, so that a missing measurement is not read as a delay of 0 ms.
json summaryJson(const std::optional<LatencySummary>& summary) {
  if (!summary) return nullptr;
  return {{"p50", summary->p50Ms}, {"p99", summary->p99Ms}, {"max", summary->maxMs}};
}

// One-way delay compares the clocks of two hosts, so the figures carry a note saying what they
// depend on. A null is passed on without it.
json oneWayJson(const std::optional<LatencySummary>& summary) {
  json out = summaryJson(summary);
  if (out.is_null()) return out;
  out["needs_synchronised_clocks"] = true;
  return out;
}

// The stream of `ssrc`; one with nothing received when the receiver never
// tracked it, all of what its sender sent lost.
StreamReport streamOf(const ReceiveSummary& summary, std::optional<uint32_t> ssrc,
                      std::optional<uint64_t> sent) {
  for (const StreamReport& stream : summary.streams) {
    // Without an SSRC the first stream heard is taken.
    if (!ssrc || stream.ssrc == *ssrc) return stream;
  }
  StreamReport none;
  none.ssrc = ssrc.value_or(0);
  none.counts.expected = sent.value_or(0);
  none.counts.lost = sent.value_or(0);
  return none;
}

// Both directions use this shape: the server builds the upstream figures with it and the client
// the downstream ones, so the same keys serve for both columns and both checks.
json directionJson(const StreamReport& stream, const std::optional<LatencySummary>& ipdv,
                   const std::optional<LatencySummary>& owd) {
  json out = streamToJson(stream);
  out["ipdv_ms"] = summaryJson(ipdv);
  out["owd_ms"] = oneWayJson(owd);
  return out;
}

// The server's word, taken only where it has the shape asked for.
json upstreamJson(const CallReport& report) {
  const CallOutcome& outcome = report.outcome;
  if (!outcome.sends) return nullptr;
  if (!outcome.upstream) return nullptr;
  // With exceptions off, text that is not JSON gives a discarded value, which is no object and so
  // becomes null below. The same goes for the "null" that upstreamFiguresText returns for a call
  // that only goes down.
  json figures = json::parse(outcome.upstream->figures, nullptr, /*allow_exceptions=*/false);
  if (!figures.is_object()) return nullptr;
  // The server knows what arrived; how much was sent comes from the client's own count.
  figures["sent"] = outcome.sent.sent;
  return figures;
}

// The server's closing word names its SSRC and how much it sent, which lets a stream that never
// arrived count as lost: 500 sent and none heard gives 500 lost. Without that word the first
// stream heard is used and "sent" is null.
json downstreamJson(const CallReport& report) {
  const CallOutcome& outcome = report.outcome;
  if (!outcome.receives) return nullptr;
  std::optional<uint32_t> ssrc;
  std::optional<uint64_t> sent;
  if (outcome.upstream) {
    ssrc = outcome.upstream->ssrc;
    sent = outcome.upstream->sent;
  }
  json out = directionJson(streamOf(outcome.downstream, ssrc, sent), outcome.downstreamIpdv,
                           outcome.downstream.latency);
  out["sent"] = sent ? json(*sent) : json(nullptr);
  return out;
}

json orNull(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

// RTCP's round trips: one per report, so a few per call; their mean, least
// and most.
json rtcpRttJson(const RtcpSummary& rtcp) {
  return {{"mean", orNull(rtcp.rttMs)},
          {"min", orNull(rtcp.rttMinMs)},
          {"max", orNull(rtcp.rttMaxMs)},
          {"samples", rtcp.rttSamples}};
}

json rttJson(const CallOutcome& outcome) {
  json out = summaryJson(outcome.rtt.summary());
  // Keeps the three keys, as nulls, when no ping was answered, so that the other members have an
  // object to go into.
  if (out.is_null()) out = {{"p50", nullptr}, {"p99", nullptr}, {"max", nullptr}};
  out["samples"] = outcome.rtt.count();
  out["pings"] = outcome.pings;
  out["source"] = "control";
  out["rtcp"] = rtcpRttJson(outcome.rtcp);
  return out;
}

const char* resultName(CallResult result) {
  switch (result) {
    case CallResult::kDone:
      return "ok";
    case CallResult::kNoAnswer:
      return "no_answer";
    case CallResult::kRefused:
      return "refused";
    case CallResult::kEndUnanswered:
      return "end_unanswered";
    case CallResult::kInterrupted:
      return "interrupted";
    // Leaves the switch for the return below, which also serves a value that matches no case.
    case CallResult::kSetUpFailed:
      break;
  }
  return "set_up_failed";
}

// Gives 0 for a direction that is no object, a key that is absent, and a value that is not an
// unsigned integer, such as a negative number or a fraction.
uint64_t numberAt(const json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// Late at the largest playout delay counted: what a jitter buffer of that
// depth would have missed.
uint64_t lateAtLargestDelay(const json& direction) {
  if (!direction.is_object()) return 0;
  const auto late = direction.find("late_at_playout");
  if (late == direction.end() || !late->is_object()) return 0;
  // Starts below 0 so that a delay of 0 ms can still be the largest.
  long largest = -1;
  uint64_t count = 0;
  for (const auto& [key, value] : late->items()) {
    // The keys are texts and are compared as numbers, since "100" sorts before "40" as text. For
    // {"40": 7, "100": 2} the result is 2.
    const long delay = std::strtol(key.c_str(), nullptr, 10);
    // An entry whose value is not an unsigned integer is skipped and does not move the largest
    // delay.
    if (delay > largest && value.is_number_unsigned()) {
      largest = delay;
      count = value.get<uint64_t>();
    }
  }
  return count;
}

// An audio direction whose estimate says no one would hold the call.
bool unusable(const json& direction) {
  // False wherever there is no estimate to judge by, so a direction without a voice score is not
  // held against the call.
  if (!direction.is_object()) return false;
  const auto quality = direction.find("quality");
  if (quality == direction.end() || !quality->is_object()) return false;
  const auto mos = quality->find("mos_cq");
  return mos != quality->end() && mos->is_number() && mos->get<double>() < kUnusableMos;
}

// A null direction passes, because each of the three checks reads missing figures as nothing
// wrong. A caller that needs the figures to exist has to test for an object first, as
// callExitStatus does for upstream.
bool clean(const json& direction) {
  return numberAt(direction, "lost") == 0 && lateAtLargestDelay(direction) == 0 &&
         !unusable(direction);
}

std::string number(double value, int decimals) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << value;
  return out.str();
}

// Fractions get two decimals. Everything else is printed as compact JSON, so late_at_playout shows
// as {"40":7,"100":2}, and a missing or null value shows as "-".
std::string cell(const json& direction, const char* key) {
  if (!direction.is_object()) return "-";
  const auto it = direction.find(key);
  if (it == direction.end() || it->is_null()) return "-";
  if (it->is_number_float()) return number(it->get<double>(), 2);
  return it->dump();
}

// "4.38 (R 91.8)", "-" without an estimate.
std::string voiceCell(const json& direction) {
  if (!direction.is_object()) return "-";
  const auto quality = direction.find("quality");
  if (quality == direction.end() || !quality->is_object()) return "-";
  const json& mos = (*quality)["mos_cq"];
  const json& r = (*quality)["r_cq"];
  if (!mos.is_number() || !r.is_number()) return "-";
  char text[32];
  snprintf(text, sizeof(text), "%.2f (R %.1f)", mos.get<double>(), r.get<double>());
  return text;
}

// Each of the three goes through cell, so an object holding nulls gives "- / - / -", while a
// missing object gives a single "-".
std::string quantiles(const json& direction, const char* key) {
  if (!direction.is_object()) return "-";
  const auto it = direction.find(key);
  if (it == direction.end() || !it->is_object()) return "-";
  return cell(*it, "p50") + " / " + cell(*it, "p99") + " / " + cell(*it, "max");
}

}  // namespace

namespace {

// The client's stream: the one its end named, else the first heard.
StreamReport clientStreamOf(const ServedCall& call) {
  // An SSRC of 0 means that none was named, and then no sent count is used either: if nothing was
  // heard, the stream shows 0 expected and 0 lost.
  if (call.clientSsrc == 0) return streamOf(call.upstream, std::nullopt, std::nullopt);
  return streamOf(call.upstream, call.clientSsrc, call.clientSent);
}

}  // namespace

// The text the server hands out as its figures for a call; upstreamJson parses it at the other
// end. It has to stay a JSON object for the client to accept it, and "null" says that there was no
// upstream to measure.
std::string upstreamFiguresText(const ServedCall& call) {
  if (call.direction == CallDirection::kDown) return "null";
  const StreamReport stream = clientStreamOf(call);
  return directionJson(stream, call.upstreamIpdv, call.upstream.latency).dump();
}

json callReportToJson(const CallReport& report) {
  const CallOutcome& outcome = report.outcome;
  json out = {{"mode", "call"},
              {"server", report.server},
              {"local", outcome.local},
              {"profile", callProfileName(report.request.profile)},
              {"direction", callDirectionName(report.request.direction)},
              {"duration_s", report.request.durationSeconds},
              {"result", resultName(outcome.result)}};
  // Present as null without a cap, so the key can be relied on in the output.
  out["rate_capped_kbps"] = nullptr;
  if (outcome.cappedKbps > 0) out["rate_capped_kbps"] = outcome.cappedKbps;
  out["sent"] = outcome.sent.sent;
  out["send_failures"] = outcome.sent.failures;
  out["upstream"] = upstreamJson(report);
  out["downstream"] = downstreamJson(report);
  out["rtt_ms"] = rttJson(outcome);
  out["refused_messages"] = outcome.refusedMessages;
  out["exit_status"] = callExitStatus(report);
  return out;
}

// 0 needs a call that finished, no failed send, and clean figures in each direction used. One lost
// packet, or one late at the largest playout delay, is enough for 1.
int callExitStatus(const CallReport& report) {
  const CallOutcome& outcome = report.outcome;
  if (outcome.result != CallResult::kDone) return 1;
  if (outcome.sent.failures > 0) return 1;
  const json up = upstreamJson(report);
  // Figures that never came count as a failure here; the object test is needed because clean lets
  // a null through.
  if (outcome.sends && (!up.is_object() || !clean(up))) return 1;
  if (outcome.receives && !clean(downstreamJson(report))) return 1;
  return 0;
}

// Gives an empty text for results that have no line here, among them a finished and an interrupted
// call.
std::string callFailureLine(const CallReport& report) {
  const CallOutcome& outcome = report.outcome;
  switch (outcome.result) {
    case CallResult::kNoAnswer:
      return "no answer from " + report.server + " in 3 s";
    case CallResult::kRefused:
      if (outcome.refusal && outcome.refusal->reason == RefuseReason::kRate) {
        std::ostringstream limit;
        // The limit comes in kbit/s, so 2500 is shown as 2.5 Mbit/s. The stream drops trailing
        // zeros, which std::to_string would keep.
        limit << outcome.refusal->limit / 1000.0;
        return "refused: server at its rate limit (" + limit.str() + " Mbit/s)";
      }
      return "refused: server busy (" +
             std::to_string(outcome.refusal ? outcome.refusal->limit : 0) + " calls)";
    case CallResult::kEndUnanswered:
      return "no answer from " + report.server + " to the end of the call in 3 s";
    default:
      break;
  }
  return std::string();
}

void printCallReport(const CallReport& report, std::ostream& out) {
  // The table is drawn from the same JSON that callReportToJson puts out, so the two forms of the
  // report agree.
  const json up = upstreamJson(report);
  const json down = downstreamJson(report);
  out << "call " << report.server << " from " << report.outcome.local << ": "
      << callProfileName(report.request.profile) << ", "
      << number(report.request.durationSeconds, 1) << " s, "
      << callDirectionName(report.request.direction) << '\n';
  if (report.outcome.cappedKbps > 0) {
    out << "  the server capped its media at " << report.outcome.cappedKbps << " kbit/s\n";
  }
  const auto row = [&](const std::string& name, const std::string& a, const std::string& b) {
    // A width holds for one item, so it is set again for each column. It pads but does not cut: a
    // first value of more than 34 characters pushes the second to the right.
    out << "  " << std::left << std::setw(22) << name << std::setw(34) << a << b << '\n';
  };
  row("", "upstream", "downstream");
  for (const char* key : {"sent", "received", "lost", "loss_bursts", "jitter_ms"}) {
    row(key, cell(up, key), cell(down, key));
  }
  row("late_at_playout", cell(up, "late_at_playout"), cell(down, "late_at_playout"));
  row("MOS-CQ (R)", voiceCell(up), voiceCell(down));
  row("ipdv_ms p50/p99/max", quantiles(up, "ipdv_ms"), quantiles(down, "ipdv_ms"));
  row("owd_ms p50/p99/max *", quantiles(up, "owd_ms"), quantiles(down, "owd_ms"));
  const json rtt = rttJson(report.outcome);
  // Wrapped in an object because quantiles looks its figures up by key in a parent.
  out << "  rtt_ms p50/p99/max    " << quantiles(json{{"rtt", rtt}}, "rtt") << " ("
      << report.outcome.rtt.count() << " of " << report.outcome.pings << " pings)\n";
  out << "  rtt_ms by RTCP        mean " << cell(rtt["rtcp"], "mean") << ", min "
      << cell(rtt["rtcp"], "min") << ", max " << cell(rtt["rtcp"], "max") << " ("
      << report.outcome.rtcp.rttSamples << " reports)\n";
  out << "  * one-way delay: needs synchronised clocks\n";
}

std::string admittedCallLine(const ServedCall& call) {
  std::string line = "call from " + formatEndpoint(call.client) +
                     " admitted: " + callProfileName(call.profile.kind) + ", " +
                     callDirectionName(call.direction);
  // Without a cap the field is 0 and the line says nothing about it.
  if (call.cappedKbps > 0) line += ", capped at " + std::to_string(call.cappedKbps) + " kbit/s";
  return line;
}

// A direction the call did not use shows "-", while "unknown" marks a downstream that was used but
// has no figures. Upstream losses come from the server's own receiver.
std::string servedCallLine(const ServedCall& call) {
  const StreamReport up = clientStreamOf(call);
  std::ostringstream line;
  line << "call from " << formatEndpoint(call.client) << ", " << callProfileName(call.profile.kind)
       << ", " << callDirectionName(call.direction) << ", " << number(call.durationSeconds, 1)
       << " s, " << servedResultName(call.result) << ": upstream lost ";
  if (call.direction == CallDirection::kDown) {
    line << "-";
  } else {
    line << up.counts.lost << " of " << up.counts.expected;
  }
  line << ", downstream lost ";
  if (call.direction == CallDirection::kUp) {
    line << "-";
  } else if (call.downstream) {
    // The total is put together from the two counts: 98 received and 2 lost reads "2 of 100".
    line << call.downstream->lost << " of " << call.downstream->received + call.downstream->lost;
  } else {
    line << "unknown";
  }
  if (call.cappedKbps > 0) line << " (capped at " << call.cappedKbps << " kbit/s)";
  return line.str();
}

json servedCallToJson(const ServedCall& call) {
  json out = {{"client", formatEndpoint(call.client)},
              {"profile", callProfileName(call.profile.kind)},
              {"direction", callDirectionName(call.direction)},
              {"duration_s", call.durationSeconds},
              {"result", servedResultName(call.result)}};
  out["rate_capped_kbps"] = nullptr;
  if (call.cappedKbps > 0) out["rate_capped_kbps"] = call.cappedKbps;
  out["upstream"] = nullptr;
  if (call.direction != CallDirection::kDown) {
    // Built from the same inputs as upstreamFiguresText, so this record matches what the client
    // was told, apart from the "sent" that the client adds itself.
    out["upstream"] = directionJson(clientStreamOf(call), call.upstreamIpdv, call.upstream.latency);
  }
  out["downstream"] = nullptr;
  // Depends on the figures being there and not on the direction, so null covers both a call
  // without downstream and one whose figures are missing.
  if (call.downstream) {
    out["downstream"] = {{"received", call.downstream->received}, {"lost", call.downstream->lost}};
  }
  out["sent"] = call.serverSent;
  out["rtcp_rtt_ms"] = rtcpRttJson(call.rtcp);
  return out;
}

}  // namespace rtp_probe
