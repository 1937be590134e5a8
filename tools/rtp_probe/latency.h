// One-way latency figures over a set of samples.
#ifndef QUORIN_TOOLS_RTP_PROBE_LATENCY_H
#define QUORIN_TOOLS_RTP_PROBE_LATENCY_H

#include <cstdint>
#include <optional>
#include <vector>

namespace rtp_probe {

struct LatencySummary {
  double p50Ms = 0;
  double p99Ms = 0;
  double maxMs = 0;
};

// Nearest-rank percentiles; nothing for no samples. Takes the samples by value
// because it reorders them.
std::optional<LatencySummary> summarizeLatency(std::vector<int64_t> samplesNs);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_LATENCY_H
