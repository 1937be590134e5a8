// SPDX-License-Identifier: Apache-2.0
// What one RTP stream (one SSRC) did on its way: sequence accounting across
// the 16-bit wrap and sender restarts, duplicates, reordering, the gaps
// between arrivals, and the interarrival jitter as RTP receivers compute it
// (RFC 3550 A.8), in the stream's own clock units. Pure: the caller supplies
// the arrival times. Memory is fixed whatever arrives. Not synchronised.
//
// A jump of the sequence number beyond what the sequence check of RTP
// receivers takes for the same run (RFC 3550 A.1: 3,000 ahead, 100 behind)
// is judged by the stream's timestamps and arrival times: when they place
// the packet where its number says, it is an outage ahead (its missing
// packets lost) or a late packet behind; when they do not, it may be a
// sender that began anew, and the next packet decides.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_STREAM_STATISTICS_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_STREAM_STATISTICS_H

#include "stats/stream_quality.h"
#include "stats/timestamp_pace.h"

#include <bitset>
#include <cstdint>

namespace rtp_probe {

struct Arrival {
  uint16_t sequence = 0;
  uint32_t rtpTimestamp = 0;
  int64_t arrivalNs = 0;  // Any clock, as long as it is the same for every arrival.
  uint32_t bytes = 0;
  bool marker = false;
};

// What a stream's source sent before the stream was tracked, that its counts
// take in: in a numbering of the source's own, the lowest and highest
// sequence numbers it sent and the number of the packet that begins the
// stream (between the two), and the packets and bytes before that one.
struct EarlierPackets {
  int64_t lowest = 0;
  int64_t highest = 0;
  int64_t extended = 0;
  uint64_t received = 0;
  uint64_t bytes = 0;
};

enum class ArrivalVerdict {
  kInOrder,    // The highest sequence number so far.
  kReordered,  // New, but behind one that came earlier.
  kDuplicate,  // Seen already; counted apart, and in jitter and gaps only.
  kStray,      // A far jump its timestamps do not explain; held until the next packet.
};

struct StreamCounts {
  uint64_t received = 0;  // Distinct packets, duplicates excluded.
  uint64_t expected = 0;  // Sequence numbers the runs spanned.
  uint64_t lost = 0;      // expected - received.
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  uint64_t wraps = 0;     // Times the highest sequence number went past 65535.
  uint64_t restarts = 0;  // Runs the sender began anew with the same SSRC.
  uint64_t strays = 0;    // Far-off packets that started no run.
  // Holes too long for the sequence check alone that the timestamps and
  // arrivals explain; their packets are lost. The longest is the time nothing
  // of the stream arrived, up to the first packet after it.
  uint64_t outages = 0;
  double longestOutageMs = 0;
  // Times the highest sequence number moved ahead by more than one: each
  // begins a gap of lost (or, if they come later, reordered) packets.
  uint64_t sequenceJumps = 0;
  uint64_t bytes = 0;
  uint16_t firstSequence = 0;
  uint16_t highestSequence = 0;
  // The current run's highest sequence number with its wraps, as RTCP
  // reports it (modulo 2^32).
  uint32_t extendedHighestSequence = 0;
  uint32_t clockRate = 0;
  double jitterUnits = 0;   // Now, in timestamp units, as RTCP reports it.
  double jitterMs = 0;      // Now.
  double jitterMeanMs = 0;  // Over every update since the first packet.
  double jitterMaxMs = 0;
  double maxGapMs = 0;        // The longest time between two arrivals of the stream.
  int64_t lastArrivalNs = 0;  // Of its latest packet, on the caller's clock.
};

class StreamStatistics {
 public:
  // REQUIRES: clockRate > 0.
  explicit StreamStatistics(uint32_t clockRate, const PlayoutDelays& delays = PlayoutDelays());

  ArrivalVerdict add(const Arrival& arrival);
  // The first packet of a stream whose source sent `earlier` before it: its
  // counts (received, expected and lost, bytes, first and highest numbers)
  // hold those as received; the other figures begin with this one. After
  // the first packet, the same as add().
  // REQUIRES: earlier.lowest <= earlier.extended <= earlier.highest, within
  // 2^31, and earlier.extended the arrival's number modulo 65536.
  ArrivalVerdict addFirst(const Arrival& arrival, const EarlierPackets& earlier);
  StreamCounts counts() const;

  // Loss patterns, frames and lateness, as the end of the stream would leave
  // them now (stats/stream_quality.h).
  QualityFigures quality() const { return mQuality.figures(); }
  LossPatterns lossPatterns() const { return mQuality.lossPatterns(); }
  // Of the packet added last; nothing in it for a duplicate or a stray.
  const PacketQuality& latestPacket() const { return mLatestPacket; }
  void markInterval() { mQuality.markInterval(); }

 private:
  struct Run {
    int64_t base = 0;     // Extended sequence number of the run's first packet.
    int64_t highest = 0;  // Highest extended sequence number of the run.
    int64_t cycles = 0;   // Multiples of 65536 added to the 16-bit number.
    uint16_t maxSequence = 0;
    uint32_t highestTimestamp = 0;  // Of the packet with the highest number.
    int64_t highestArrivalNs = 0;
    uint64_t received = 0;
    std::bitset<1024> seen;  // By extended number, for the last 1024 of the run.
  };

  void startRun(const Arrival& arrival);
  void closeRun();
  ArrivalVerdict advance(const Arrival& arrival);
  ArrivalVerdict lookBack(const Arrival& arrival);
  ArrivalVerdict holdOrRestart(const Arrival& arrival);
  bool explainedAhead(const Arrival& arrival, int64_t numbers) const;
  bool explainedBehind(const Arrival& arrival, int64_t numbers) const;
  void noteHighest(const Arrival& arrival, int64_t numbers);
  void markSeen(int64_t extended);
  void addQuality(const Arrival& arrival, int64_t extended);
  void updateGap(const Arrival& arrival);
  void updateJitter(const Arrival& arrival);

  uint32_t mClockRate;
  TimestampPace mPace;
  StreamQuality mQuality;
  PacketQuality mLatestPacket;
  int64_t mLastExtended = 0;  // Of the packet advance() or lookBack() took last.
  bool mStarted = false;
  Run mRun;
  uint64_t mEarlierExpected = 0;
  uint64_t mEarlierReceived = 0;
  uint64_t mEarlierWraps = 0;
  uint64_t mDuplicated = 0;
  uint64_t mReordered = 0;
  uint64_t mRestarts = 0;
  uint64_t mStrays = 0;
  uint64_t mSequenceJumps = 0;
  uint64_t mOutages = 0;
  int64_t mLongestOutageNs = 0;
  uint64_t mBytes = 0;
  uint16_t mFirstSequence = 0;

  // The packet after a large jump: when the next one follows it, the sender
  // has restarted and the held one begins the new run.
  bool mHolding = false;
  Arrival mHeld;

  bool mHaveTransit = false;
  Arrival mLastForJitter;
  double mJitterUnits = 0;
  double mJitterSumUnits = 0;
  uint64_t mJitterUpdates = 0;
  double mJitterMaxUnits = 0;

  int64_t mLastArrivalNs = 0;
  int64_t mArrivalGapNs = 0;  // Before the packet being added.
  int64_t mMaxGapNs = 0;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_STREAM_STATISTICS_H
