// SPDX-License-Identifier: Apache-2.0
// The streams a receiver follows one by one, up to a fixed number. When
// every place is taken, a new valid source gets the place of the stream
// heard from least recently if that one has been silent for longer than
// kEvictAfterSilenceNs (in arrival time), or if the source carries the
// larger share of the traffic by far (kEarnFactor times the stream's recent
// packets, and kEarnMargin more): places are earned and kept by traffic, so
// that no flood of new sources that send a packet or two pushes out a live
// stream, and no such flood that came first keeps a real stream out. The
// figures of a stream that gives up its place stay in the totals. The places
// are kept in the order they were last heard from, which finds the one
// silent longest at once, and found by SSRC through a hash index. Pure and
// not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_TRACKED_STREAMS_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_TRACKED_STREAMS_H

#include "stats/playout_lateness.h"
#include "stats/stream_codec.h"
#include "stats/stream_statistics.h"
#include "wire/captured_frame.h"

#include "stats/slot_index.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace rtp_probe {

constexpr int64_t kEvictAfterSilenceNs = 5000000000;
constexpr uint32_t kEarnFactor = 2;
constexpr uint32_t kEarnMargin = 4;

// A source's packets of late, halved for every second (2^30 ns) of arrival
// time that passes: about twice its rate per second while it sends.
class RecentTraffic {
 public:
  void add(int64_t arrivalNs) {
    decayTo(epochOf(arrivalNs));
    if (mPackets < UINT32_MAX) ++mPackets;
  }
  uint32_t at(int64_t arrivalNs) const {
    const int32_t passed = static_cast<int32_t>(epochOf(arrivalNs) - mEpoch);
    if (passed <= 0) return mPackets;
    return passed >= 32 ? 0 : mPackets >> passed;
  }

 private:
  // The low 32 bits of the epoch: any two arrival times less than 70 years
  // apart are told apart by their difference, and the pair takes 8 bytes.
  static uint32_t epochOf(int64_t arrivalNs) {
    const int64_t epoch =
        arrivalNs / (int64_t{1} << 30) - (arrivalNs % (int64_t{1} << 30) < 0 ? 1 : 0);
    return static_cast<uint32_t>(static_cast<uint64_t>(epoch));
  }
  void decayTo(uint32_t epoch) {
    const int32_t passed = static_cast<int32_t>(epoch - mEpoch);
    if (passed <= 0) return;
    mPackets = passed >= 32 ? 0 : mPackets >> passed;
    mEpoch = epoch;
  }

  uint32_t mPackets = 0;
  uint32_t mEpoch = 0;
};

struct TrackedStream {
  TrackedStream(uint32_t ssrc_, uint8_t payloadType_, StreamStatistics statistics_,
                int64_t lastArrivalNs_)
      : ssrc(ssrc_),
        payloadType(payloadType_),
        statistics(std::move(statistics_)),
        lastArrivalNs(lastArrivalNs_) {}

  uint32_t ssrc = 0;
  uint8_t payloadType = 0;  // Of its latest packet; its first chose the clock rate.
  StreamStatistics statistics;
  int64_t lastArrivalNs = 0;
  std::optional<FrameAddress> source{};  // Where it came from, when known.
  StreamCodec codec{};                   // What its first packet's payload type carries.
  RecentTraffic recent;
  // Packets with its SSRC from elsewhere while it was heard from its source
  // (RFC 3550 8.2: a collision or a loop), kept out of its figures; the
  // addresses they came from, each counted when it differs from the one
  // before; the times it moved to a new address after a silence.
  uint64_t foreignPackets = 0;
  uint32_t collisions = 0;
  uint32_t moved = 0;
  // A hash of the address the latest foreign packet came from; 0: none yet.
  uint32_t lastForeign = 0;
};

class TrackedStreams {
 public:
  // REQUIRES: maxStreams >= 1. Each stream counts late packets at `delays`.
  explicit TrackedStreams(size_t maxStreams, const PlayoutDelays& delays = PlayoutDelays());

  TrackedStream* find(uint32_t ssrc);
  const TrackedStream* find(uint32_t ssrc) const;

  // A place for a new stream of `ssrc` whose source, heard at `arrivalNs`,
  // carries `recentPackets` (RecentTraffic) and whose first packet had
  // `payloadType`: a free one, else that of the stream heard from least
  // recently if it has been silent long enough or carries far less; nothing
  // otherwise. It invalidates what find() and admit() returned before.
  TrackedStream* admit(uint32_t ssrc, uint8_t payloadType, uint32_t clockRate, int64_t arrivalNs,
                       uint32_t recentPackets);
  // `stream`, one of these, was heard from at `arrivalNs`.
  void heard(TrackedStream* stream, int64_t arrivalNs);
  // Begins the interval each stream's loss runs are counted in apart.
  void markInterval();

  // In the order they took their places, a freed place keeping its rank.
  const std::deque<TrackedStream>& streams() const { return mStreams; }
  uint64_t evicted() const { return mEvicted; }
  // Of evicted(): those that gave way to a source carrying far more.
  uint64_t outweighed() const { return mOutweighed; }
  // The figures of the streams that gave up their places, added up.
  const StreamCounts& evictedCounts() const { return mEvictedCounts; }
  // Their late packets at each playout delay, added up, so that a count of
  // every stream's late packets does not fall when one is evicted.
  const std::array<uint64_t, kMaxPlayoutDelays>& evictedLate() const { return mEvictedLate; }

 private:
  static constexpr size_t kNone = SlotIndex::kNoSlot;
  // 32-bit, as the index's slots are: the places are fewer than 2^32.
  struct Links {
    uint32_t newer = SlotIndex::kNoSlot;
    uint32_t older = SlotIndex::kNoSlot;
  };

  bool silentLongEnough(size_t index, int64_t arrivalNs) const;
  bool outweighedBy(size_t index, int64_t arrivalNs, uint32_t recentPackets) const;
  void evict(size_t index);
  void unlink(size_t index);
  void linkNewest(size_t index);

  size_t mMaxStreams;
  PlayoutDelays mDelays;
  // A deque: a stream never moves once placed, and growing copies nothing.
  std::deque<TrackedStream> mStreams;
  std::vector<Links> mLinks;  // By index into mStreams.
  size_t mNewest = kNone;
  size_t mOldest = kNone;
  SlotIndex mIndexBySsrc;
  mutable size_t mLastFound = kNone;  // Most datagrams belong to the stream of the one before.
  uint64_t mEvicted = 0;
  uint64_t mOutweighed = 0;
  StreamCounts mEvictedCounts;
  std::array<uint64_t, kMaxPlayoutDelays> mEvictedLate{};
};

// Adds the figures that sum over streams (received, expected, lost,
// duplicated, reordered, strays, restarts, outages) into `total`, and takes
// the larger of the longest outages and of the jitters.
void addStreamCounts(const StreamCounts& counts, StreamCounts* total);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_TRACKED_STREAMS_H
