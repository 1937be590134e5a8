#include "latency.h"

#include <algorithm>
#include <cmath>

namespace rtp_probe {
namespace {

double toMs(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// The smallest sample with at least `percent` of all samples at or below it.
int64_t nearestRank(std::vector<int64_t>& samples, double percent) {
  const double rank = std::ceil(percent / 100.0 * static_cast<double>(samples.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index),
                   samples.end());
  return samples[index];
}

}  // namespace

std::optional<LatencySummary> summarizeLatency(std::vector<int64_t> samplesNs) {
  if (samplesNs.empty()) return std::nullopt;
  LatencySummary summary;
  summary.p50Ms = toMs(nearestRank(samplesNs, 50));
  summary.p99Ms = toMs(nearestRank(samplesNs, 99));
  summary.maxMs = toMs(*std::max_element(samplesNs.begin(), samplesNs.end()));
  return summary;
}

}  // namespace rtp_probe
