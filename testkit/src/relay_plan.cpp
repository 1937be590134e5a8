// SPDX-License-Identifier: Apache-2.0
#include "testkit/relay_plan.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorin {
namespace testkit {
namespace {

// Each rule draws from a generator of its own, so that adding jitter to a
// plan leaves its losses where they were, and the two directions differ.
enum class Purpose : uint64_t { kLoss = 1, kJitter = 2, kBursts = 3 };

constexpr auto kLongestDelay = std::chrono::minutes(1);
constexpr uint32_t kMostBursts = 1000000;
constexpr size_t kSequenceNumbers = 65536;
constexpr size_t kRtpHeaderBytes = 12;
constexpr uint8_t kRtpVersion = 2;
// RTCP packet types as they sit in the second byte; RTP payload types there
// would be 64..95 with the marker bit, which no media stream uses.
constexpr uint8_t kFirstRtcpType = 192;
constexpr uint8_t kLastRtcpType = 223;

uint64_t splitMix(uint64_t value) {
  value += 0x9E3779B97F4A7C15ull;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
  return value ^ (value >> 31);
}

uint64_t drawSeed(uint64_t seed, RelayDirection direction, Purpose purpose) {
  const uint64_t lane =
      static_cast<uint64_t>(purpose) * 2 + (direction == RelayDirection::kReverse);
  return splitMix(splitMix(seed) + lane);
}

// Written out rather than taken from <random>'s distributions, whose
// algorithms differ between standard libraries: a seed names the same run in
// every build. The modulo's bias is below 2^-32 for the spans used here.
uint64_t uniform(std::mt19937_64& draws, uint64_t low, uint64_t high) {
  const uint64_t span = high - low;
  if (span == UINT64_MAX) return draws();
  return low + draws() % (span + 1);
}

double unitInterval(std::mt19937_64& draws) {
  constexpr double kTwoToMinus53 = 1.0 / 9007199254740992.0;
  return static_cast<double>(draws() >> 11) * kTwoToMinus53;
}

void require(bool holds, const std::string& what) {
  if (!holds) throw std::invalid_argument("relay plan: " + what);
}

void checkBurstPlan(const BurstPlan& plan) {
  if (plan.count == 0) return;
  require(plan.count <= kMostBursts, "more than 1000000 bursts");
  require(plan.minLength >= 1 && plan.minLength <= plan.maxLength,
          "burst lengths must satisfy 1 <= min <= max");
  require(plan.minGap >= 1 && plan.minGap <= plan.maxGap,
          "burst gaps must satisfy 1 <= min <= max");
  const uint64_t perBurst = static_cast<uint64_t>(plan.maxGap) + plan.maxLength;
  require((UINT64_MAX - plan.after) / plan.count >= perBurst, "bursts run past the last index");
}

void checkPlan(const DirectionPlan& plan) {
  require(
      std::isfinite(plan.lossProbability) && plan.lossProbability >= 0 && plan.lossProbability <= 1,
      "loss probability outside 0..1");
  for (const IndexRange& range : plan.dropRanges) {
    require(range.length > 0, "empty drop range at " + std::to_string(range.start));
    require(range.start <= UINT64_MAX - range.length, "drop range runs past the last index");
  }
  require(plan.delay.count() >= 0 && plan.delay <= kLongestDelay, "delay outside 0..60 s");
  require(plan.jitter.count() >= 0 && plan.jitter <= kLongestDelay, "jitter outside 0..60 s");
  checkBurstPlan(plan.bursts);
}

// Overlapping or touching ranges become one, so that a lookup needs to look
// at a single candidate.
std::vector<IndexRange> mergeRanges(std::vector<IndexRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const IndexRange& a, const IndexRange& b) { return a.start < b.start; });
  std::vector<IndexRange> merged;
  for (const IndexRange& range : ranges) {
    if (!merged.empty() && range.start - merged.back().start <= merged.back().length) {
      IndexRange& last = merged.back();
      const uint64_t end = std::max(last.start + last.length, range.start + range.length);
      last.length = end - last.start;
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

void sortUnique(std::vector<uint64_t>& indices) {
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
}

}  // namespace

std::vector<IndexRange> placeBursts(const BurstPlan& plan, uint64_t seed,
                                    RelayDirection direction) {
  checkBurstPlan(plan);
  std::mt19937_64 draws(drawSeed(seed, direction, Purpose::kBursts));
  std::vector<IndexRange> bursts;
  bursts.reserve(plan.count);
  uint64_t next = plan.after;
  for (uint32_t i = 0; i < plan.count; ++i) {
    const uint64_t gap = uniform(draws, plan.minGap, plan.maxGap);
    const uint64_t length = uniform(draws, plan.minLength, plan.maxLength);
    bursts.push_back({next + gap, length});
    next += gap + length;
  }
  return bursts;
}

std::optional<uint16_t> rtpSequenceOf(const uint8_t* data, size_t size) {
  if (size < kRtpHeaderBytes || (data[0] >> 6) != kRtpVersion) return std::nullopt;
  if (data[1] >= kFirstRtcpType && data[1] <= kLastRtcpType) return std::nullopt;
  return static_cast<uint16_t>((data[2] << 8) | data[3]);
}

DirectionPlanner::DirectionPlanner(DirectionPlan plan, uint64_t seed, RelayDirection direction)
    : mPlan(std::move(plan)),
      mDropSequence(kSequenceNumbers, false),
      mLossDraws(drawSeed(seed, direction, Purpose::kLoss)),
      mJitterDraws(drawSeed(seed, direction, Purpose::kJitter)) {
  checkPlan(mPlan);
  sortUnique(mPlan.dropIndices);
  sortUnique(mPlan.duplicateIndices);
  for (uint16_t sequence : mPlan.dropSequences) mDropSequence[sequence] = true;
  mBursts = placeBursts(mPlan.bursts, seed, direction);
  std::vector<IndexRange> outages = mPlan.dropRanges;
  outages.insert(outages.end(), mBursts.begin(), mBursts.end());
  mOutages = mergeRanges(std::move(outages));
}

RelayDecision DirectionPlanner::decide(uint64_t index, std::optional<uint16_t> sequence) {
  // Every datagram draws, dropped or not, so that each index meets the same
  // draw whatever the other rules decide.
  const bool lost = randomLoss();
  RelayDecision decision;
  decision.delay = delayOf();
  decision.drop = lost || planned(index, sequence);
  decision.duplicate = !decision.drop && std::binary_search(mPlan.duplicateIndices.begin(),
                                                            mPlan.duplicateIndices.end(), index);
  return decision;
}

bool DirectionPlanner::planned(uint64_t index, std::optional<uint16_t> sequence) const {
  if (mPlan.dropFrom && index >= *mPlan.dropFrom) return true;
  if (sequence && mDropSequence[*sequence]) return true;
  if (std::binary_search(mPlan.dropIndices.begin(), mPlan.dropIndices.end(), index)) return true;
  auto after =
      std::upper_bound(mOutages.begin(), mOutages.end(), index,
                       [](uint64_t value, const IndexRange& range) { return value < range.start; });
  if (after == mOutages.begin()) return false;
  const IndexRange& candidate = *(after - 1);
  return index - candidate.start < candidate.length;
}

bool DirectionPlanner::randomLoss() {
  if (mPlan.lossProbability <= 0) return false;
  return unitInterval(mLossDraws) < mPlan.lossProbability;
}

std::chrono::microseconds DirectionPlanner::delayOf() {
  if (mPlan.jitter.count() == 0) return mPlan.delay;
  const auto jitter = static_cast<uint64_t>(mPlan.jitter.count());
  return mPlan.delay + std::chrono::microseconds(uniform(mJitterDraws, 0, jitter));
}

}  // namespace testkit
}  // namespace quorin
