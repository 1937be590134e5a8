// SPDX-License-Identifier: Apache-2.0
#include "report/metrics_text.h"

#include "report/verdict.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>

namespace rtp_probe {
namespace {

// One family: its name, type, help, and the value of a stream.
struct Family {
  const char* name;
  const char* type;
  const char* help;
  uint64_t (*count)(const StreamMetrics& stream);
};

const Family kCountFamilies[] = {
    {"rtp_probe_received_packets_total", "counter",
     "Distinct RTP packets received, duplicates excluded.",
     [](const StreamMetrics& stream) { return stream.received; }},
    {"rtp_probe_lost_packets_total", "gauge",
     "RTP packets expected and not received; falls when a packet counted lost arrives late.",
     [](const StreamMetrics& stream) { return stream.lost; }},
    {"rtp_probe_duplicate_packets_total", "counter", "RTP packets received more than once.",
     [](const StreamMetrics& stream) { return stream.duplicated; }},
    {"rtp_probe_reordered_packets_total", "counter", "RTP packets that arrived behind a later one.",
     [](const StreamMetrics& stream) { return stream.reordered; }},
};

void addStream(const StreamMetrics& stream, StreamMetrics* total) {
  total->received += stream.received;
  total->lost += stream.lost;
  total->duplicated += stream.duplicated;
  total->reordered += stream.reordered;
  for (size_t i = 0; i < total->late.size(); ++i) total->late[i] += stream.late[i];
  total->jitterSeconds = std::max(total->jitterSeconds, stream.jitterSeconds);
}

std::string labelsOf(const StreamMetrics& stream) {
  return "ssrc=\"" + std::to_string(stream.ssrc) + "\",payload_type=\"" +
         std::to_string(stream.payloadType) + "\",source=\"" + escapedLabelValue(stream.source) +
         "\"";
}

const char* const kOtherLabels = "ssrc=\"other\"";

void appendHeader(const char* name, const char* type, const char* help, std::string* out) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

void appendSample(const char* name, const std::string& labels, uint64_t value, std::string* out) {
  *out += name;
  *out += '{';
  *out += labels;
  *out += "} ";
  *out += std::to_string(value);
  *out += '\n';
}

void appendSample(const char* name, const std::string& labels, double value, std::string* out) {
  char text[32];
  // Enough digits that the value reads back as it was.
  snprintf(text, sizeof(text), "%.9g", value);
  *out += name;
  *out += '{';
  *out += labels;
  *out += "} ";
  *out += text;
  *out += '\n';
}

void appendCalls(const CallCounts& calls, std::string* out) {
  appendHeader("rtp_probe_calls_active", "gauge", "Calls in progress.", out);
  *out += "rtp_probe_calls_active " + std::to_string(calls.active) + '\n';
  appendHeader("rtp_probe_calls_total", "counter", "Call requests answered, by their outcome.",
               out);
  appendSample("rtp_probe_calls_total", "result=\"ok\"", calls.ok, out);
  appendSample("rtp_probe_calls_total", "result=\"refused\"", calls.refused, out);
  appendSample("rtp_probe_calls_total", "result=\"auth_failed\"", calls.authFailed, out);
}

}  // namespace

namespace {

StreamMetrics streamMetricsOf(const StreamReport& report) {
  StreamMetrics stream;
  stream.ssrc = report.ssrc;
  stream.payloadType = report.payloadType;
  if (report.source) stream.source = addressText(*report.source);
  stream.received = report.counts.received;
  stream.lost = report.counts.lost;
  stream.duplicated = report.counts.duplicated;
  stream.reordered = report.counts.reordered;
  const LatenessFigures& lateness = report.quality.lateness;
  for (size_t i = 0; i < lateness.delays.count; ++i) stream.late[i] = lateness.late[i];
  stream.jitterSeconds = report.counts.jitterMs / 1000;
  return stream;
}

void addEvicted(const ReceiveSummary& summary, StreamMetrics* departed) {
  departed->received += summary.evicted.received;
  departed->lost += summary.evicted.lost;
  departed->duplicated += summary.evicted.duplicated;
  departed->reordered += summary.evicted.reordered;
  for (size_t i = 0; i < departed->late.size(); ++i) departed->late[i] += summary.evictedLate[i];
}

}  // namespace

MetricsSnapshot metricsSnapshotOf(const ReceiveSummary& summary, const PlayoutDelays& delays) {
  MetricsSnapshot snapshot;
  snapshot.delays = delays;
  addReceiverStreams(summary, &snapshot);
  return snapshot;
}

void addReceiverStreams(const ReceiveSummary& summary, MetricsSnapshot* snapshot) {
  for (const StreamReport& report : summary.streams) {
    snapshot->streams.push_back(streamMetricsOf(report));
  }
  addEvicted(summary, &snapshot->departed);
}

void addDepartedReceiver(const ReceiveSummary& summary, StreamMetrics* departed) {
  const double jitter = departed->jitterSeconds;
  for (const StreamReport& report : summary.streams) addStream(streamMetricsOf(report), departed);
  addEvicted(summary, departed);
  departed->jitterSeconds = jitter;
}

std::string escapedLabelValue(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

MetricsText::MetricsText(size_t namedStreams) : mNamedLimit(std::max<size_t>(namedStreams, 1)) {}

// A stream keeps what it was given while it is there; one that is new gets a
// series of its own while fewer than the limit have one.
std::vector<bool> MetricsText::assign(const MetricsSnapshot& snapshot) {
  std::map<Key, bool> placed;
  size_t namedCount = 0;
  for (const StreamMetrics& stream : snapshot.streams) {
    Key key(stream.ssrc, stream.source);
    const auto before = mPlaced.find(key);
    if (before == mPlaced.end()) continue;
    namedCount += before->second ? 1 : 0;
    placed.emplace(std::move(key), before->second);
  }
  // Two streams of one key would be one series twice, which a scraper
  // refuses whole: the second counts under "other".
  std::set<Key> seen;
  std::vector<bool> named;
  named.reserve(snapshot.streams.size());
  for (const StreamMetrics& stream : snapshot.streams) {
    Key key(stream.ssrc, stream.source);
    const auto entry = placed.emplace(key, namedCount < mNamedLimit);
    if (entry.second && entry.first->second) ++namedCount;
    named.push_back(entry.first->second && seen.insert(std::move(key)).second);
  }
  mPlaced = std::move(placed);
  return named;
}

std::string MetricsText::render(const MetricsSnapshot& snapshot) {
  const std::vector<bool> named = assign(snapshot);
  std::vector<std::string> labels;
  StreamMetrics other = snapshot.departed;
  other.jitterSeconds = 0;
  bool anyPooled = false;
  for (size_t i = 0; i < snapshot.streams.size(); ++i) {
    if (named[i]) {
      labels.push_back(labelsOf(snapshot.streams[i]));
    } else {
      labels.emplace_back();
      addStream(snapshot.streams[i], &other);
      anyPooled = true;
    }
  }

  std::string out;
  for (const Family& family : kCountFamilies) {
    appendHeader(family.name, family.type, family.help, &out);
    for (size_t i = 0; i < snapshot.streams.size(); ++i) {
      if (named[i]) appendSample(family.name, labels[i], family.count(snapshot.streams[i]), &out);
    }
    appendSample(family.name, kOtherLabels, family.count(other), &out);
  }

  const char* const late = "rtp_probe_late_packets_total";
  appendHeader(late, "counter",
               "RTP packets too late for a jitter buffer playing out playout_ms behind the "
               "quickest of the last 10 s.",
               &out);
  for (size_t d = 0; d < snapshot.delays.count; ++d) {
    const std::string delay = ",playout_ms=\"" + std::to_string(snapshot.delays.ms[d]) + "\"";
    for (size_t i = 0; i < snapshot.streams.size(); ++i) {
      if (named[i]) appendSample(late, labels[i] + delay, snapshot.streams[i].late[d], &out);
    }
    appendSample(late, kOtherLabels + delay, other.late[d], &out);
  }

  // A jitter does not add up: "other" shows the highest of the streams there
  // now that have no series of their own.
  const char* const jitter = "rtp_probe_jitter_seconds";
  appendHeader(jitter, "gauge", "Interarrival jitter now (RFC 3550).", &out);
  for (size_t i = 0; i < snapshot.streams.size(); ++i) {
    if (named[i]) appendSample(jitter, labels[i], snapshot.streams[i].jitterSeconds, &out);
  }
  if (anyPooled) appendSample(jitter, kOtherLabels, other.jitterSeconds, &out);

  if (snapshot.calls) appendCalls(*snapshot.calls, &out);
  return out;
}

}  // namespace rtp_probe
