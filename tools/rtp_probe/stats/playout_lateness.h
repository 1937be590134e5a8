// SPDX-License-Identifier: Apache-2.0
// How many packets a receiver would have got too late for its playout, at a
// few playout delays. A packet's transit is its arrival less its RTP time at
// the stream's clock (timestamps unwrapped); a receiver that plays out `d`
// behind the quickest packet of the last 10 seconds has it too late when its
// transit exceeds that lowest transit by more than `d`. The lowest is kept
// per 100 ms of arrival time, so memory and the work per packet stay fixed
// whatever the rate; the window spans 10 s to 10.1 s. Pure and not
// synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_PLAYOUT_LATENESS_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_PLAYOUT_LATENESS_H

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace rtp_probe {

constexpr size_t kMaxPlayoutDelays = 8;
constexpr uint32_t kMaxPlayoutDelayMs = 60000;

// The delays asked for, in the order given; 20, 50, 100 and 200 ms unless
// the user chose others.
struct PlayoutDelays {
  std::array<uint32_t, kMaxPlayoutDelays> ms{20, 50, 100, 200};
  size_t count = 4;
};

struct LatenessFigures {
  PlayoutDelays delays;
  std::array<uint64_t, kMaxPlayoutDelays> late{};  // By delay, as delays.ms.
  uint64_t packets = 0;                            // That had a transit.
};

class PlayoutLateness {
 public:
  // REQUIRES: clockRate > 0; each delay at most kMaxPlayoutDelayMs.
  PlayoutLateness(uint32_t clockRate, const PlayoutDelays& delays);

  // One distinct packet. Returns its transit above the lowest of the window;
  // nothing when its time cannot be told (a timestamp centuries away).
  std::optional<int64_t> add(uint32_t rtpTimestamp, int64_t arrivalNs);
  // The sender began anew: its timestamps have nothing to do with the old.
  void restart();

  LatenessFigures figures() const;

 private:
  static constexpr int64_t kBucketNs = 100000000;
  static constexpr size_t kBuckets = 100;  // 10 s.

  std::optional<int64_t> transitOf(uint32_t rtpTimestamp, int64_t arrivalNs);
  int64_t lowestWith(int64_t transitNs, int64_t arrivalNs);
  void moveTo(int64_t bucketIndex, int64_t transitNs);
  static size_t slotOf(int64_t bucketIndex);

  // The lowest transit of the kBuckets before the current one, by bucket
  // index (of kBucketNs since the clock's zero) modulo kBuckets + 1. A slot
  // holds a bucket of the window or is empty, so it needs no index of its
  // own. They are kept as 32-bit offsets in nanoseconds from the first one
  // stored, 404 bytes a stream, until one lies more than 2.1 s away: then
  // they are widened, for good, to 64 bits in mWideLowestNs.
  int64_t lowestAt(size_t slot) const;
  void storeLowest(size_t slot, int64_t lowestNs);

  // Widest first, which leaves no padding.
  LatenessFigures mFigures;
  std::vector<int64_t> mWideLowestNs;  // Empty while the offsets do.
  int64_t mTimestampUnits = 0;         // Unwrapped, from the first packet.
  int64_t mFirstArrivalNs = 0;
  int64_t mBaseNs = 0;
  int64_t mCurrent = 0;
  int64_t mCurrentLowestNs = 0;  // Of the current bucket.
  int64_t mEarlierLowestNs = 0;  // Over the filled buckets before the current one.
  std::bitset<kBuckets + 1> mFilled;
  std::array<int32_t, kBuckets + 1> mLowestOffsets{};
  uint32_t mClockRate;
  uint32_t mLastTimestamp = 0;
  bool mStarted = false;
  bool mHaveBase = false;
  bool mHaveBucket = false;
  bool mHaveEarlier = false;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_PLAYOUT_LATENESS_H
