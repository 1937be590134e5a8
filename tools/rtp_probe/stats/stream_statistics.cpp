// SPDX-License-Identifier: Apache-2.0
#include "stats/stream_statistics.h"

#include <algorithm>
#include <cmath>

namespace rtp_probe {
namespace {

// Limits of the sequence check of RTP receivers: a jump ahead of fewer than
// kMaxDropout numbers is the same run, one of fewer than kMaxMisorder behind
// is a late packet, anything else may be a restart.
constexpr uint16_t kMaxDropout = 3000;
constexpr uint16_t kMaxMisorder = 100;
constexpr int64_t kSequenceCycle = 65536;
// Beyond the sequence check, a jump is ahead when it is shorter that way
// round: outages of up to 32,767 lost packets, late packets of up to 32,767
// behind, when the timestamps say so.
constexpr int64_t kMaxJumpAhead = kSequenceCycle / 2;

// The arrival gap in timestamp units; nothing for times the clock could not
// have given.
bool arrivalUnits(int64_t fromNs, int64_t toNs, uint32_t clockRate, double* units) {
  int64_t gapNs = 0;
  if (__builtin_sub_overflow(toNs, fromNs, &gapNs)) return false;
  *units = static_cast<double>(gapNs) * clockRate / 1e9;
  return true;
}

}  // namespace

StreamStatistics::StreamStatistics(uint32_t clockRate, const PlayoutDelays& delays)
    : mClockRate(clockRate > 0 ? clockRate : 1), mQuality(mClockRate, delays) {}

ArrivalVerdict StreamStatistics::add(const Arrival& arrival) {
  updateGap(arrival);
  mLatestPacket = PacketQuality();
  if (!mStarted) {
    mStarted = true;
    mFirstSequence = arrival.sequence;
    startRun(arrival);
    addQuality(arrival, mRun.highest);
    return ArrivalVerdict::kInOrder;
  }
  const uint16_t ahead = static_cast<uint16_t>(arrival.sequence - mRun.maxSequence);
  ArrivalVerdict verdict;
  if (ahead == 0) {
    verdict = ArrivalVerdict::kDuplicate;
  } else if (ahead < kMaxDropout) {
    verdict = advance(arrival);
  } else if (ahead <= kMaxJumpAhead) {
    if (!explainedAhead(arrival, ahead)) return holdOrRestart(arrival);
    verdict = advance(arrival);
  } else if (ahead <= kSequenceCycle - kMaxMisorder) {
    if (!explainedBehind(arrival, kSequenceCycle - ahead)) return holdOrRestart(arrival);
    verdict = lookBack(arrival);
  } else {
    verdict = lookBack(arrival);
  }
  // Any packet of the run shows the held one was a stray.
  if (mHolding) {
    mHolding = false;
    ++mStrays;
  }
  if (verdict == ArrivalVerdict::kDuplicate) {
    ++mDuplicated;
  } else {
    mBytes += arrival.bytes;
    addQuality(arrival, mLastExtended);
  }
  // A duplicate too: a late copy with an old timestamp is the jitter RTP
  // receivers and capture analysers see.
  updateJitter(arrival);
  return verdict;
}

ArrivalVerdict StreamStatistics::addFirst(const Arrival& arrival, const EarlierPackets& earlier) {
  if (mStarted) return add(arrival);
  updateGap(arrival);
  mLatestPacket = PacketQuality();
  mStarted = true;
  startRun(arrival);
  // Whole cycles that keep every number of the source's at or above zero.
  const int64_t shift =
      earlier.lowest < 0 ? (-earlier.lowest + kSequenceCycle - 1) / kSequenceCycle * kSequenceCycle
                         : 0;
  const int64_t extended = earlier.extended + shift;
  mRun.base = earlier.lowest + shift;
  mRun.highest = earlier.highest + shift;
  mRun.maxSequence = static_cast<uint16_t>(mRun.highest);
  mRun.cycles = mRun.highest - mRun.maxSequence;
  mRun.received += earlier.received;
  mRun.seen.reset();
  markSeen(extended);
  mFirstSequence = static_cast<uint16_t>(mRun.base);
  mBytes += earlier.bytes;
  mLastExtended = extended;
  addQuality(arrival, extended);
  return ArrivalVerdict::kInOrder;
}

void StreamStatistics::startRun(const Arrival& arrival) {
  mRun = Run();
  mRun.base = arrival.sequence;
  mRun.highest = arrival.sequence;
  mRun.maxSequence = arrival.sequence;
  mRun.highestTimestamp = arrival.rtpTimestamp;
  mRun.highestArrivalNs = arrival.arrivalNs;
  mRun.received = 1;
  markSeen(mRun.highest);
  mBytes += arrival.bytes;
  updateJitter(arrival);
}

void StreamStatistics::closeRun() {
  mEarlierExpected += static_cast<uint64_t>(mRun.highest - mRun.base + 1);
  mEarlierReceived += mRun.received;
  mEarlierWraps += static_cast<uint64_t>(mRun.cycles / kSequenceCycle);
}

ArrivalVerdict StreamStatistics::advance(const Arrival& arrival) {
  if (arrival.sequence < mRun.maxSequence) mRun.cycles += kSequenceCycle;
  const int64_t extended = mRun.cycles + arrival.sequence;
  if (extended - mRun.highest > 1) ++mSequenceJumps;
  noteHighest(arrival, extended - mRun.highest);
  // Forget what the window held for the numbers it now moves over.
  const int64_t window = static_cast<int64_t>(mRun.seen.size());
  if (extended - mRun.highest >= window) {
    mRun.seen.reset();
  } else {
    for (int64_t skipped = mRun.highest + 1; skipped < extended; ++skipped) {
      mRun.seen.reset(static_cast<size_t>(skipped) % mRun.seen.size());
    }
  }
  mRun.highest = extended;
  mRun.maxSequence = arrival.sequence;
  ++mRun.received;
  markSeen(extended);
  mLastExtended = extended;
  return ArrivalVerdict::kInOrder;
}

// An outage lasts while nothing of the stream arrived, from the packet before
// it to the one after; shorter steps teach the pace.
void StreamStatistics::noteHighest(const Arrival& arrival, int64_t numbers) {
  if (numbers >= kMaxDropout) {
    ++mOutages;
    mLongestOutageNs = std::max(mLongestOutageNs, mArrivalGapNs);
  } else {
    mPace.learn(numbers, static_cast<int32_t>(arrival.rtpTimestamp - mRun.highestTimestamp));
  }
  mRun.highestTimestamp = arrival.rtpTimestamp;
  mRun.highestArrivalNs = arrival.arrivalNs;
}

// `numbers` ahead of the highest: the timestamp moved on by about what the
// missing packets would have carried, and the arrival gap says the same.
bool StreamStatistics::explainedAhead(const Arrival& arrival, int64_t numbers) const {
  SequenceJump jump;
  jump.numbers = numbers;
  jump.timestampUnits = arrival.rtpTimestamp - mRun.highestTimestamp;
  double gap = 0;
  if (!arrivalUnits(mRun.highestArrivalNs, arrival.arrivalNs, mClockRate, &gap)) return false;
  jump.transitChangeUnits = gap - jump.timestampUnits;
  return mPace.explains(jump, mClockRate, mJitterUnits);
}

// `numbers` behind the highest: the timestamp is behind by about what those
// packets carried, and the packet came late by no more than the path's
// jitter allows.
bool StreamStatistics::explainedBehind(const Arrival& arrival, int64_t numbers) const {
  SequenceJump jump;
  jump.numbers = numbers;
  jump.timestampUnits = mRun.highestTimestamp - arrival.rtpTimestamp;
  double gap = 0;
  if (!arrivalUnits(mRun.highestArrivalNs, arrival.arrivalNs, mClockRate, &gap)) return false;
  jump.transitChangeUnits = gap + jump.timestampUnits;
  return mPace.explains(jump, mClockRate, mJitterUnits);
}

ArrivalVerdict StreamStatistics::lookBack(const Arrival& arrival) {
  int64_t extended = mRun.cycles + arrival.sequence;
  if (arrival.sequence > mRun.maxSequence) extended -= kSequenceCycle;  // From before the wrap.
  const int64_t behind = mRun.highest - extended;
  const bool inWindow = behind < static_cast<int64_t>(mRun.seen.size());
  if (inWindow && extended >= mRun.base &&
      mRun.seen.test(static_cast<size_t>(extended) % mRun.seen.size())) {
    return ArrivalVerdict::kDuplicate;
  }
  // Too old for the window: taken as late rather than as a duplicate.
  if (inWindow) markSeen(extended);
  mLastExtended = extended;
  if (extended < mRun.base) mRun.base = extended;
  ++mRun.received;
  ++mReordered;
  return ArrivalVerdict::kReordered;
}

ArrivalVerdict StreamStatistics::holdOrRestart(const Arrival& arrival) {
  if (mHolding && arrival.sequence == static_cast<uint16_t>(mHeld.sequence + 1)) {
    mHolding = false;
    closeRun();
    ++mRestarts;
    // The transit time of a new run has nothing to do with the old one.
    mHaveTransit = false;
    startRun(mHeld);
    mQuality.restart();
    addQuality(mHeld, mRun.highest);
    advance(arrival);
    mBytes += arrival.bytes;
    updateJitter(arrival);
    addQuality(arrival, mLastExtended);
    return ArrivalVerdict::kInOrder;
  }
  if (mHolding) ++mStrays;
  mHolding = true;
  mHeld = arrival;
  return ArrivalVerdict::kStray;
}

void StreamStatistics::addQuality(const Arrival& arrival, int64_t extended) {
  mLatestPacket =
      mQuality.add(FramePacket{extended, arrival.rtpTimestamp, arrival.marker, arrival.arrivalNs});
}

void StreamStatistics::markSeen(int64_t extended) {
  mRun.seen.set(static_cast<size_t>(extended) % mRun.seen.size());
}

// Arrival times the clock could not have given (a step of centuries) leave the
// longest gap alone.
void StreamStatistics::updateGap(const Arrival& arrival) {
  int64_t gapNs = 0;
  if (!mStarted || __builtin_sub_overflow(arrival.arrivalNs, mLastArrivalNs, &gapNs)) gapNs = 0;
  mArrivalGapNs = gapNs;
  mMaxGapNs = std::max(mMaxGapNs, gapNs);
  mLastArrivalNs = arrival.arrivalNs;
}

// J += (|D| - J) / 16, where D is the difference between two packets' spacing
// on arrival and their spacing in RTP timestamps, in timestamp units. The
// timestamp difference is taken modulo 2^32 as a signed number, so that the
// wrap and a packet from before it count as a small step.
void StreamStatistics::updateJitter(const Arrival& arrival) {
  int64_t spacingNs = 0;
  if (mHaveTransit &&
      !__builtin_sub_overflow(arrival.arrivalNs, mLastForJitter.arrivalNs, &spacingNs)) {
    const double arrivalUnits = static_cast<double>(spacingNs) * mClockRate / 1e9;
    const double timestampUnits = static_cast<double>(
        static_cast<int32_t>(arrival.rtpTimestamp - mLastForJitter.rtpTimestamp));
    const double difference = arrivalUnits - timestampUnits;
    mJitterUnits += (std::fabs(difference) - mJitterUnits) / 16.0;
    mJitterSumUnits += mJitterUnits;
    ++mJitterUpdates;
    mJitterMaxUnits = std::max(mJitterMaxUnits, mJitterUnits);
  }
  mHaveTransit = true;
  mLastForJitter = arrival;
}

StreamCounts StreamStatistics::counts() const {
  StreamCounts counts;
  counts.clockRate = mClockRate;
  if (!mStarted) return counts;
  counts.received = mEarlierReceived + mRun.received;
  counts.expected = mEarlierExpected + static_cast<uint64_t>(mRun.highest - mRun.base + 1);
  counts.lost = counts.expected > counts.received ? counts.expected - counts.received : 0;
  counts.duplicated = mDuplicated;
  counts.reordered = mReordered;
  counts.wraps = mEarlierWraps + static_cast<uint64_t>(mRun.cycles / kSequenceCycle);
  counts.restarts = mRestarts;
  counts.strays = mStrays + (mHolding ? 1 : 0);
  counts.outages = mOutages;
  counts.longestOutageMs = static_cast<double>(mLongestOutageNs) / 1e6;
  counts.sequenceJumps = mSequenceJumps;
  counts.bytes = mBytes;
  counts.firstSequence = mFirstSequence;
  counts.highestSequence = mRun.maxSequence;
  counts.extendedHighestSequence = static_cast<uint32_t>(mRun.cycles + mRun.maxSequence);
  const double msPerUnit = 1000.0 / mClockRate;
  counts.jitterUnits = mJitterUnits;
  counts.jitterMs = mJitterUnits * msPerUnit;
  if (mJitterUpdates > 0) {
    counts.jitterMeanMs = mJitterSumUnits / static_cast<double>(mJitterUpdates) * msPerUnit;
  }
  counts.jitterMaxMs = mJitterMaxUnits * msPerUnit;
  counts.maxGapMs = static_cast<double>(mMaxGapNs) / 1e6;
  counts.lastArrivalNs = mLastArrivalNs;
  return counts;
}

}  // namespace rtp_probe
