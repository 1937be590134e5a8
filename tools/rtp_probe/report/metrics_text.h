// SPDX-License-Identifier: Apache-2.0
// The figures of a running probe in the Prometheus text exposition format
// (version 0.0.4), one series per stream, labelled by `ssrc`, `payload_type`
// and `source`:
//   rtp_probe_received_packets_total{ssrc="1234",payload_type="0",source="192.0.2.1:5004"} 4998
//   rtp_probe_late_packets_total{ssrc="1234",...,playout_ms="20"} 3
//   rtp_probe_received_packets_total{ssrc="other"} 17
// A stranger who sends from many SSRCs must not grow what a scraper stores
// without bound, so only the first `namedStreams` streams get series of their
// own; every later stream, and every stream that is gone (evicted after a
// silence, or a call that ended), is summed under ssrc="other". A stream
// keeps the series it was given for as long as it is there, so that "other"
// only grows and each counter reads as a counter.
//
// Lost packets are the expected less the received, and fall when a packet
// counted lost arrives late: that family is a gauge, whatever its name says.
// Pure and not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_REPORT_METRICS_TEXT_H
#define QUORIN_TOOLS_RTP_PROBE_REPORT_METRICS_TEXT_H

#include "stats/playout_lateness.h"
#include "stats/receive_statistics.h"
#include "stats/stream_statistics.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rtp_probe {

constexpr size_t kDefaultNamedStreams = 32;

// What a responder that takes calls counts of them.
struct CallCounts {
  uint64_t active = 0;
  uint64_t ok = 0;          // Calls taken.
  uint64_t refused = 0;     // Beyond the limits: busy, or a rate it will not send.
  uint64_t authFailed = 0;  // A wrong key or a replay.
};

// One stream as a scrape shows it.
struct StreamMetrics {
  uint32_t ssrc = 0;
  uint8_t payloadType = 0;
  std::string source;  // "ADDR:PORT", or empty when unknown.
  uint64_t received = 0;
  uint64_t lost = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  std::array<uint64_t, kMaxPlayoutDelays> late{};  // By delay, as MetricsSnapshot::delays.
  double jitterSeconds = 0;
};

// The figures at one moment.
struct MetricsSnapshot {
  PlayoutDelays delays;
  std::vector<StreamMetrics> streams;  // Those there now, in the order they came.
  // The streams no longer there, added up: they count under "other". Their
  // jitter, SSRC and source mean nothing.
  StreamMetrics departed;
  std::optional<CallCounts> calls;  // For a responder only.
};

// The streams of a receiver's summary; those it evicted count as departed.
MetricsSnapshot metricsSnapshotOf(const ReceiveSummary& summary, const PlayoutDelays& delays);

// For a run of several receivers (a responder's calls): adds the streams of
// one receiver's `summary` to `snapshot`, those it evicted as departed...
void addReceiverStreams(const ReceiveSummary& summary, MetricsSnapshot* snapshot);
// ... and, once that receiver has gone, all of its streams to `departed`, so
// that the counters summed under "other" take them over.
void addDepartedReceiver(const ReceiveSummary& summary, StreamMetrics* departed);

// `text` as a label value between double quotes: backslash, double quote and
// line feed escaped.
std::string escapedLabelValue(const std::string& text);

// The media type a scrape is answered with.
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class MetricsText {
 public:
  // REQUIRES: namedStreams >= 1.
  explicit MetricsText(size_t namedStreams = kDefaultNamedStreams);

  // The exposition of `snapshot`. Remembers which streams got series of their
  // own, for the next call.
  std::string render(const MetricsSnapshot& snapshot);

 private:
  using Key = std::pair<uint32_t, std::string>;  // SSRC and source.

  // Which of `snapshot`'s streams have series of their own, by index.
  std::vector<bool> assign(const MetricsSnapshot& snapshot);

  size_t mNamedLimit;
  // The streams there at the last render: true for a series of their own,
  // false for one that counts under "other".
  std::map<Key, bool> mPlaced;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_REPORT_METRICS_TEXT_H
