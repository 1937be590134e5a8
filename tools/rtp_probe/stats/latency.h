// SPDX-License-Identifier: Apache-2.0
// One-way latencies in a histogram of fixed size, so that a run of any length
// keeps the same memory. Buckets are log-linear: 16 ns wide below about 1 us,
// then 64 per power of two up to 100 s, so any quantile read back lies within
// 1/128 of the exact one. Negative latencies (clocks that are not quite
// synchronised) are kept apart by their size. The buckets take 28 KiB, so
// they are allocated at the first sample that is not zero: a stream's
// histogram of frame spans stays a few bytes while every frame is one
// packet. Not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_LATENCY_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_LATENCY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace rtp_probe {

constexpr int64_t kMaxLatencyNs = 100LL * 1000000000;

// The one-way latency of a packet that says it left at `sendTimeNs` and
// arrived at `arrivalNs`. The send time is the sender's word only: nothing
// when the difference overflows or lies beyond kMaxLatencyNs either way.
std::optional<int64_t> oneWayLatencyNs(int64_t sendTimeNs, int64_t arrivalNs);

struct LatencySummary {
  double p50Ms = 0;
  double p99Ms = 0;
  double maxMs = 0;  // Exact.
};

class LatencyHistogram {
 public:
  static constexpr size_t kBuckets = 64 + 27 * 64;

  LatencyHistogram() = default;
  LatencyHistogram(const LatencyHistogram& other);
  LatencyHistogram& operator=(const LatencyHistogram& other);
  LatencyHistogram(LatencyHistogram&&) noexcept = default;
  LatencyHistogram& operator=(LatencyHistogram&&) noexcept = default;
  ~LatencyHistogram() = default;

  // Records one sample; false, and nothing recorded, when its size is above
  // kMaxLatencyNs.
  bool add(int64_t latencyNs);

  uint64_t count() const { return mCount; }

  // The nearest-rank quantile: about the smallest sample with at least
  // `fraction` (0..1) of all samples at or below it. REQUIRES: count() > 0.
  int64_t quantileNs(double fraction) const;

  // p50, p99 and the maximum; nothing without samples.
  std::optional<LatencySummary> summary() const;

 private:
  int64_t valueOfRank(uint64_t rank) const;

  struct Buckets {
    std::array<uint64_t, kBuckets> negative{};  // By size.
    std::array<uint64_t, kBuckets> positive{};  // Zeros apart, in mZeros.
  };

  std::unique_ptr<Buckets> mBuckets;
  uint64_t mZeros = 0;
  uint64_t mCount = 0;
  int64_t mMinNs = 0;
  int64_t mMaxNs = 0;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_LATENCY_H
