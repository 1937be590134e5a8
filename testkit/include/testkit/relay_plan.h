// SPDX-License-Identifier: Apache-2.0
// What the test relay does to the datagrams of one direction, and the
// planner that decides each one. A datagram is named by its index, the 0-based
// count of datagrams the relay received in that direction, or by the RTP
// sequence number it carries. Every decision depends only on the plan, the
// seed and the datagram's index and bytes, never on timing, so that a run
// repeats exactly.
#ifndef QUORIN_TESTKIT_RELAY_PLAN_H
#define QUORIN_TESTKIT_RELAY_PLAN_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace quorin {
namespace testkit {

enum class RelayDirection { kForward, kReverse };

// Datagrams start .. start + length - 1.
struct IndexRange {
  uint64_t start = 0;
  uint64_t length = 0;

  bool operator==(const IndexRange& other) const {
    return start == other.start && length == other.length;
  }
  bool operator!=(const IndexRange& other) const { return !(*this == other); }
};

// Seeded bursts of consecutive drops. Before each burst, the first one
// included, at least minGap and at most maxGap datagrams pass, counted from
// index `after`; each burst is minLength to maxLength datagrams long. A gap of
// 16 or more keeps two bursts apart for loss metrics that merge losses closer
// than that.
struct BurstPlan {
  uint32_t count = 0;
  uint32_t minLength = 2;
  uint32_t maxLength = 2;
  uint64_t after = 0;
  uint32_t minGap = 20;
  uint32_t maxGap = 200;
};

struct DirectionPlan {
  std::vector<uint64_t> dropIndices;
  std::vector<IndexRange> dropRanges;  // outages
  // Drops this index and every later one: "the last one" of a stream whose
  // length the test knows, since the relay cannot know the future.
  std::optional<uint64_t> dropFrom;
  // Datagrams that look like RTP (version 2, not an RTCP packet type) with
  // one of these sequence numbers, at every wrap.
  std::vector<uint16_t> dropSequences;
  double lossProbability = 0;  // seeded independent single losses, 0..1
  BurstPlan bursts;
  // Sent twice, the copy right after the original; a dropped one is not.
  std::vector<uint64_t> duplicateIndices;
  // Each datagram is held for delay plus a seeded uniform 0..jitter, which
  // reorders datagrams closer together than the jitter.
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};
};

// Where the seeded bursts of `plan` fall, in index order: the planner of that
// seed and direction drops exactly these. Throws std::invalid_argument on an
// inconsistent plan (a length of 0, min above max, a gap of 0, which would
// merge two bursts into one).
std::vector<IndexRange> placeBursts(const BurstPlan& plan, uint64_t seed, RelayDirection direction);

// The sequence number of a datagram that looks like RTP.
std::optional<uint16_t> rtpSequenceOf(const uint8_t* data, size_t size);

struct RelayDecision {
  bool drop = false;
  bool duplicate = false;
  std::chrono::microseconds delay{0};
};

class DirectionPlanner {
 public:
  // Throws std::invalid_argument on a plan it cannot follow (a probability
  // outside 0..1, an empty or overflowing range, a delay above a minute).
  DirectionPlanner(DirectionPlan plan, uint64_t seed, RelayDirection direction);

  // For datagrams in index order, each index once.
  RelayDecision decide(uint64_t index, std::optional<uint16_t> sequence);

  const std::vector<IndexRange>& bursts() const { return mBursts; }

 private:
  bool planned(uint64_t index, std::optional<uint16_t> sequence) const;
  bool randomLoss();
  std::chrono::microseconds delayOf();

  DirectionPlan mPlan;               // index lists sorted
  std::vector<IndexRange> mOutages;  // ranges and bursts merged, disjoint, sorted
  std::vector<bool> mDropSequence;   // by sequence number
  std::vector<IndexRange> mBursts;
  std::mt19937_64 mLossDraws;
  std::mt19937_64 mJitterDraws;
};

}  // namespace testkit
}  // namespace quorin

#endif  // QUORIN_TESTKIT_RELAY_PLAN_H
