// SPDX-License-Identifier: Apache-2.0
// The sources that are no stream yet, each an SSRC from one address: those
// on probation (RFC 3550 A.1, two packets in sequence make a source valid)
// and valid ones waiting for a place among the tracked streams. A datagram
// that merely looks like RTP, or a flood of them under ever new SSRCs, takes
// no stream's place, and a source that carries a real share of the traffic
// is still here when a place is to be had, with what its figures need from
// its first packet on.
//
// The table is bounded and holds the heaviest sources, as a Space-Saving
// summary does: when it is full a new source takes the place of the
// lightest of a few sampled at random, and its weight starts from that
// one's, so that a source of two packets soon gives way again while one that
// keeps sending stays. Beside its weight each source keeps what is exactly
// its own: its first packets in full, and of the rest of its run the count,
// bytes, lowest and highest sequence numbers and its latest packet. Room is
// taken as sources come, up to the bound; lookups are by hash. The sources
// whose packets went untracked are counted by a small estimator of distinct
// values. Pure and not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_UNTRACKED_SOURCES_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_UNTRACKED_SOURCES_H

#include "stats/slot_index.h"
#include "stats/stream_statistics.h"
#include "stats/tracked_streams.h"
#include "wire/captured_frame.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtp_probe {

// A packet of an untracked source, with what its stream will need of it.
struct HeldPacket {
  Arrival arrival;
  uint8_t payloadType = 0;
  bool hasSendTime = false;
  int64_t sendTimeNs = 0;
};

constexpr size_t kHeldPerSource = 8;

struct UntrackedSource {
  uint32_t ssrc = 0;
  bool hasAddress = false;
  FrameAddress address;
  bool hasDestination = false;  // Where its first packet went, when known.
  FrameAddress destination;
  bool valid = false;   // Two packets of its run came in sequence.
  uint32_t weight = 0;  // Its Space-Saving count: its packets, and those it took over.
  RecentTraffic recent;
  // Its run: the packets since it came, or since it jumped too far to be the
  // same stream. The first kHeldPerSource of them are held; of those after,
  // only the latest.
  uint64_t packets = 0;
  std::array<HeldPacket, kHeldPerSource> held;
  HeldPacket latest;
  // In a numbering that begins at the first held packet's sequence number.
  int64_t lowest = 0;
  int64_t highest = 0;
  int64_t latestExtended = 0;
  uint64_t bytesBeforeLatest = 0;  // Of the packets after those held, the latest not.

  size_t heldCount() const { return packets < kHeldPerSource ? packets : kHeldPerSource; }
  // Every packet of its run is held.
  bool allHeld() const { return packets <= kHeldPerSource; }
  // What a stream admitted at its latest packet takes over from before it.
  EarlierPackets earlier() const;
};

// How many distinct values were seen, within a few percent (HyperLogLog with
// 1,024 registers), in fixed memory.
class DistinctEstimate {
 public:
  void add(uint64_t hash);
  uint64_t estimate() const;

 private:
  static constexpr unsigned kRegisterBits = 10;
  std::array<uint8_t, size_t{1} << kRegisterBits> mRegisters{};
};

class UntrackedSources {
 public:
  // Holds up to `capacity` sources (at least 64).
  explicit UntrackedSources(size_t capacity);

  // Takes a packet of a source that is no stream (`address`, `destination`:
  // where it came from and went, when known) and returns the source, valid or not. It stays until
  // release() or until a heavier one takes its place; the pointer lasts
  // until the next call.
  UntrackedSource* offer(uint32_t ssrc, const FrameAddress* address,
                         const FrameAddress* destination, const HeldPacket& packet);
  // The source became a stream, which took over its packets.
  void release(UntrackedSource* source);

  // Packets that left without their source becoming a stream.
  uint64_t discarded() const { return mDiscarded; }
  // Packets waiting now.
  uint64_t waiting() const { return mWaiting; }
  // Sources whose packets were discarded or are waiting, estimated.
  uint64_t sourcesEstimate() const;

 private:
  static uint64_t keyOf(uint32_t ssrc, const FrameAddress* address);
  static uint64_t hashOf(uint64_t key);
  UntrackedSource* placeFor(uint64_t key);
  void discard(UntrackedSource* source);
  void beginRun(UntrackedSource* source, const HeldPacket& packet);
  void addToRun(UntrackedSource* source, const HeldPacket& packet);

  size_t mCapacity;
  std::vector<UntrackedSource> mSources;
  std::vector<uint64_t> mKeys;  // By slot, as mSources.
  std::vector<uint32_t> mFree;  // Slots released.
  SourceSlotIndex mIndex;
  uint64_t mRandom = 0x9E3779B97F4A7C15ull;
  uint64_t mDiscarded = 0;
  uint64_t mWaiting = 0;
  DistinctEstimate mDiscardedSources;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_UNTRACKED_SOURCES_H
