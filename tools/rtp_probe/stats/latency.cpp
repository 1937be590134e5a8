// SPDX-License-Identifier: Apache-2.0
#include "stats/latency.h"

#include <algorithm>
#include <cmath>

namespace rtp_probe {
namespace {

constexpr unsigned kSubBucketBits = 6;  // 64 buckets per power of two.
constexpr uint64_t kSubBuckets = 1u << kSubBucketBits;
constexpr unsigned kLinearUnitBits = 4;  // 16 ns below the first power of two.
constexpr unsigned kFirstExponent = kSubBucketBits + kLinearUnitBits;  // 1024 ns.

unsigned exponentOf(uint64_t size) { return 63u - static_cast<unsigned>(__builtin_clzll(size)); }

size_t bucketOf(uint64_t size) {
  if (size < (1u << kFirstExponent)) return static_cast<size_t>(size >> kLinearUnitBits);
  const unsigned exponent = exponentOf(size);
  const uint64_t subBucket = (size >> (exponent - kSubBucketBits)) - kSubBuckets;
  return static_cast<size_t>(kSubBuckets * (1 + exponent - kFirstExponent) + subBucket);
}

// The middle of the bucket's range of sizes.
uint64_t middleOf(size_t bucket) {
  if (bucket < kSubBuckets) {
    return (static_cast<uint64_t>(bucket) << kLinearUnitBits) + (1u << (kLinearUnitBits - 1));
  }
  const unsigned exponent = static_cast<unsigned>(bucket / kSubBuckets - 1) + kFirstExponent;
  const uint64_t lower = (kSubBuckets + bucket % kSubBuckets) << (exponent - kSubBucketBits);
  return lower + (1ull << (exponent - kSubBucketBits - 1));
}

uint64_t sizeOf(int64_t value) {
  return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

double toMs(int64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

std::optional<int64_t> oneWayLatencyNs(int64_t sendTimeNs, int64_t arrivalNs) {
  int64_t latencyNs = 0;
  if (__builtin_sub_overflow(arrivalNs, sendTimeNs, &latencyNs) ||
      sizeOf(latencyNs) > static_cast<uint64_t>(kMaxLatencyNs)) {
    return std::nullopt;
  }
  return latencyNs;
}

LatencyHistogram::LatencyHistogram(const LatencyHistogram& other)
    : mBuckets(other.mBuckets ? std::make_unique<Buckets>(*other.mBuckets) : nullptr),
      mZeros(other.mZeros),
      mCount(other.mCount),
      mMinNs(other.mMinNs),
      mMaxNs(other.mMaxNs) {}

LatencyHistogram& LatencyHistogram::operator=(const LatencyHistogram& other) {
  if (this != &other) *this = LatencyHistogram(other);
  return *this;
}

bool LatencyHistogram::add(int64_t latencyNs) {
  const uint64_t size = sizeOf(latencyNs);
  if (size > static_cast<uint64_t>(kMaxLatencyNs)) return false;
  if (latencyNs == 0) {
    ++mZeros;
  } else {
    if (!mBuckets) mBuckets = std::make_unique<Buckets>();
    const size_t bucket = bucketOf(size);
    if (latencyNs < 0) {
      ++mBuckets->negative[bucket];
    } else {
      ++mBuckets->positive[bucket];
    }
  }
  if (mCount == 0 || latencyNs < mMinNs) mMinNs = latencyNs;
  if (mCount == 0 || latencyNs > mMaxNs) mMaxNs = latencyNs;
  ++mCount;
  return true;
}

// From the most negative bucket up; the answer never leaves the range that
// was recorded.
int64_t LatencyHistogram::valueOfRank(uint64_t rank) const {
  uint64_t seen = 0;
  if (mBuckets) {
    for (size_t i = kBuckets; i-- > 0;) {
      seen += mBuckets->negative[i];
      if (seen >= rank) return std::clamp(-static_cast<int64_t>(middleOf(i)), mMinNs, mMaxNs);
    }
  }
  for (size_t i = 0; i < kBuckets; ++i) {
    seen += mBuckets ? mBuckets->positive[i] : 0;
    if (i == 0) seen += mZeros;
    if (seen >= rank) return std::clamp(static_cast<int64_t>(middleOf(i)), mMinNs, mMaxNs);
    if (!mBuckets) break;
  }
  return mMaxNs;
}

int64_t LatencyHistogram::quantileNs(double fraction) const {
  const double clamped = std::clamp(fraction, 0.0, 1.0);
  const double rank = std::ceil(clamped * static_cast<double>(mCount));
  return valueOfRank(std::clamp<uint64_t>(static_cast<uint64_t>(rank), 1, mCount));
}

std::optional<LatencySummary> LatencyHistogram::summary() const {
  if (mCount == 0) return std::nullopt;
  LatencySummary summary;
  summary.p50Ms = toMs(quantileNs(0.50));
  summary.p99Ms = toMs(quantileNs(0.99));
  summary.maxMs = toMs(mMaxNs);
  return summary;
}

}  // namespace rtp_probe
