// SPDX-License-Identifier: Apache-2.0
// The streams a receiver follows one by one, up to a fixed number. When
// every place is taken, a stream that has been silent for longer than
// kEvictAfterSilenceNs (in arrival time) gives up its place to a new valid
// source; its figures stay in the totals. Only silence frees a place, so
// that no flood of new sources, valid or not, pushes out a live stream.
// The places are kept in the order they were last heard from, which finds
// the one silent longest at once. Pure and not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_TRACKED_STREAMS_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_TRACKED_STREAMS_H

#include "stats/stream_codec.h"
#include "stats/stream_statistics.h"
#include "wire/captured_frame.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace rtp_probe {

constexpr int64_t kEvictAfterSilenceNs = 5000000000;

struct TrackedStream {
  uint32_t ssrc = 0;
  uint8_t payloadType = 0;  // Of its latest packet; its first chose the clock rate.
  StreamStatistics statistics;
  int64_t lastArrivalNs = 0;
  std::optional<FrameAddress> source{};  // Where it came from, when known.
  StreamCodec codec{};                   // What its first packet's payload type carries.
};

class TrackedStreams {
 public:
  // REQUIRES: maxStreams >= 1. Each stream counts late packets at `delays`.
  explicit TrackedStreams(size_t maxStreams, const PlayoutDelays& delays = PlayoutDelays());

  TrackedStream* find(uint32_t ssrc);
  const TrackedStream* find(uint32_t ssrc) const;

  // A place for a new stream of `ssrc` whose first packet came at
  // `arrivalNs`: a free one, else that of the stream silent longest if it has
  // been silent long enough; nothing when every stream was heard lately. It
  // invalidates what find() and admit() returned before.
  TrackedStream* admit(uint32_t ssrc, uint8_t payloadType, uint32_t clockRate, int64_t arrivalNs);
  // `stream`, one of these, was heard from at `arrivalNs`.
  void heard(TrackedStream* stream, int64_t arrivalNs);
  // Begins the interval each stream's loss runs are counted in apart.
  void markInterval();

  // In the order they took their places, a freed place keeping its rank.
  const std::vector<TrackedStream>& streams() const { return mStreams; }
  uint64_t evicted() const { return mEvicted; }
  // The figures of the streams that gave up their places, added up.
  const StreamCounts& evictedCounts() const { return mEvictedCounts; }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  struct Links {
    size_t newer = kNone;
    size_t older = kNone;
  };

  bool silentLongEnough(size_t index, int64_t arrivalNs) const;
  void evict(size_t index);
  void unlink(size_t index);
  void linkNewest(size_t index);

  size_t mMaxStreams;
  PlayoutDelays mDelays;
  std::vector<TrackedStream> mStreams;
  std::vector<Links> mLinks;  // By index into mStreams.
  size_t mNewest = kNone;
  size_t mOldest = kNone;
  std::map<uint32_t, size_t> mIndexBySsrc;
  mutable size_t mLastFound = kNone;  // Most datagrams belong to the stream of the one before.
  uint64_t mEvicted = 0;
  StreamCounts mEvictedCounts;
};

// Adds the figures that sum over streams (received, expected, lost,
// duplicated, reordered, strays, restarts, outages) into `total`, and takes
// the larger of the longest outages and of the jitters.
void addStreamCounts(const StreamCounts& counts, StreamCounts* total);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_TRACKED_STREAMS_H
