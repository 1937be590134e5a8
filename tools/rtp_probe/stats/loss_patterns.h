// SPDX-License-Identifier: Apache-2.0
// How a stream's packets were lost, not only how many: runs of consecutive
// lost packets, and the burst and gap figures of RFC 3611 section 4.7.2 with
// Gmin = 16. A burst there is a stretch that begins and ends with a loss and
// holds no 16 packets received in a row; a loss with 16 or more received on
// both sides is an isolated one and stays in its gap, so every burst holds
// at least two losses. The stream is taken as preceded and followed by 16
// received packets, as the report time is.
//
// A sequence number is decided received or lost once it is unlikely to
// come: with arrival times, when it has been missing for longer than the
// stream's reordering allowance (twice the latest a reordered packet came,
// at least 100 ms); in any case when it falls out of the reorder window
// behind the highest number, oldest first, or when the run is flushed. A
// packet that comes after its number was judged lost is counted recovered
// and taken off the loss (its run stays counted), and doubles the allowance. Memory is bounded
// (what only a loss needs is taken at the first); the work per packet is bounded by the window, and
// a hole of any length costs the same. Pure and not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_LOSS_PATTERNS_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_LOSS_PATTERNS_H

#include "stats/on_need.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>

namespace rtp_probe {

// The farthest behind the highest number a packet may still come.
constexpr size_t kMaxLossWindow = 1024;
constexpr uint64_t kBurstGapMinimum = 16;  // Gmin.

struct LossPatternFigures {
  uint64_t decided = 0;  // Sequence numbers decided, received or lost.
  uint64_t lost = 0;
  // Runs of consecutive lost packets; a single lost packet is a run of one.
  uint64_t lossBursts = 0;
  uint64_t maxLossBurst = 0;  // Packets.
  // The runs decided since markInterval() (a packet after each decided too),
  // and the longest of them; a run still open at the report is not one yet.
  uint64_t intervalLossBursts = 0;
  uint64_t intervalMaxLossBurst = 0;
  uint64_t intervalDecided = 0;  // Numbers decided since markInterval().
  uint64_t intervalLost = 0;
  // Packets that came after they were judged lost: taken off `lost`.
  uint64_t recovered = 0;
  uint64_t intervalRecovered = 0;
  uint64_t bursts = 0;  // In the sense of RFC 3611, with Gmin.
  uint64_t gaps = 0;
  double burstDensity = 0;     // The fraction of the packets within bursts that were lost.
  double gapDensity = 0;       // The same within gaps.
  double burstDurationMs = 0;  // Mean; 0 without bursts.
  double gapDurationMs = 0;    // Mean.
  double packetTimeMs = 0;     // Media time per sequence number; 0 until known.
};

class LossPatterns {
 public:
  // The clock rate gives the time each packet carries, for the durations.
  // REQUIRES: clockRate > 0; 1 <= window <= kMaxLossWindow.
  explicit LossPatterns(uint32_t clockRate, size_t window = kMaxLossWindow);

  // One distinct packet (no duplicate) by its extended sequence number. The
  // first after construction or flush() begins a run, which an earlier one
  // within the window moves back while nothing of it is decided; a packet
  // behind what is decided already changes nothing.
  void add(int64_t extendedSequence, uint32_t rtpTimestamp);
  // The same with its arrival time (any clock, the same for every packet),
  // which lets a number missing for longer than the allowance be decided.
  void add(int64_t extendedSequence, uint32_t rtpTimestamp, int64_t arrivalNs);
  // How long a missing number may still come, now.
  int64_t reorderAllowanceNs() const;
  // Decides every number up to the run's highest: the stream ended or its
  // sender began anew, with numbers that have nothing to do with these.
  void flush();
  // `packets` lost after the last one decided, that no packet could show:
  // those the sender says it sent beyond what arrived. Flushes first.
  void addLostAtEnd(uint64_t packets);
  // Starts the interval whose runs the interval figures count.
  void markInterval();

  // What is decided so far.
  LossPatternFigures figures() const;
  // As flush() would leave them: what a report at this moment says.
  LossPatternFigures figuresIfEndedNow() const;

 private:
  void startRun(int64_t extendedSequence, uint32_t rtpTimestamp);
  void lowerRunStart(int64_t extendedSequence, uint32_t rtpTimestamp);
  void learnPacketTime(uint32_t rtpTimestamp);
  void decideUpTo(int64_t sequence);
  void onReceived(uint64_t packets);
  void onLost(uint64_t packets);
  void endLossRun();
  void closeCluster();
  void closeGap();
  void settle();
  void copyInterval(LossPatternFigures* figures) const;
  size_t slotOf(int64_t sequence) const;
  bool recover(int64_t extendedSequence);
  void noteLateness(int64_t extendedSequence, int64_t arrivalNs);
  void pushHole(int64_t first, int64_t last, int64_t passedNs);
  void decideOverdue(int64_t nowNs);
  void forgetDecidedHoles();

  uint32_t mClockRate;
  int64_t mWindow;

  bool mRunOpen = false;
  bool mRunDecided = false;  // Any number of the run.
  int64_t mDecidedUpTo = 0;  // Every number up to it is decided.
  int64_t mHighest = 0;
  std::bitset<kMaxLossWindow> mSeen;  // Of the undecided numbers only.
  // Of the decided numbers within the window: judged lost. Held from the
  // first loss, so that a stream that loses nothing does without it.
  OnNeed<std::bitset<kMaxLossWindow>> mJudgedLost;

  // The holes not yet decided, oldest first: the highest number of each
  // and when a later packet first passed it. Beyond kMaxHoles the oldest is
  // decided at once. Held from the first hole, as mJudgedLost.
  struct Hole {
    int64_t first = 0;
    int64_t last = 0;
    int64_t passedNs = 0;
  };
  static constexpr size_t kMaxHoles = 16;
  OnNeed<std::array<Hole, kMaxHoles>> mHoles;
  // The i-th hole not yet decided. REQUIRES: i < mHoleCount.
  const Hole& hole(size_t i) const { return (*mHoles.held())[(mHoleStart + i) % kMaxHoles]; }
  size_t mHoleStart = 0;
  size_t mHoleCount = 0;
  int64_t mMaxLatenessNs = 0;  // The latest a reordered packet came.
  int64_t mRunStartNs = 0;     // The arrival of the run's first packet.

  // Media time per packet, from the timestamps of each run's first and
  // highest packets.
  int64_t mRunFirstSequence = 0;
  uint32_t mRunFirstTimestamp = 0;
  uint32_t mHighestTimestamp = 0;
  double mRunTimestampUnits = 0;  // Unwrapped, from the run's first packet.
  double mEarlierTimestampUnits = 0;
  double mEarlierSequenceSpan = 0;

  uint64_t mDecided = 0;
  uint64_t mLost = 0;
  uint64_t mLossRun = 0;  // The run of losses under way.
  uint64_t mLossBursts = 0;
  uint64_t mMaxLossBurst = 0;
  uint64_t mIntervalLossBursts = 0;
  uint64_t mIntervalMaxLossBurst = 0;
  uint64_t mIntervalDecided = 0;
  uint64_t mIntervalLost = 0;
  uint64_t mRecovered = 0;
  uint64_t mIntervalRecovered = 0;

  // A cluster of losses, each fewer than Gmin received after the one before:
  // a burst once it holds two losses, else an isolated loss of its gap.
  bool mClusterOpen = false;
  uint64_t mClusterLosses = 0;
  uint64_t mClusterPackets = 0;  // From its first loss to its last.
  uint64_t mReceivedSinceLoss = 0;
  uint64_t mOpenGapPackets = 0;
  uint64_t mBursts = 0;
  uint64_t mBurstPackets = 0;
  uint64_t mBurstLosses = 0;
  uint64_t mGaps = 0;
  uint64_t mGapPackets = 0;
  uint64_t mGapLosses = 0;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_LOSS_PATTERNS_H
