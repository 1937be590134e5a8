// SPDX-License-Identifier: Apache-2.0
#include "stats/loss_patterns.h"

#include <algorithm>

namespace rtp_probe {
namespace {

constexpr int64_t kMinReorderAllowanceNs = 100000000;
constexpr int64_t kMaxReorderAllowanceNs = 10000000000;

// `toNs - fromNs`, or nothing for times no clock gives.
bool elapsed(int64_t fromNs, int64_t toNs, int64_t* ns) {
  return !__builtin_sub_overflow(toNs, fromNs, ns);
}

double ratio(uint64_t part, uint64_t whole) {
  return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0;
}

}  // namespace

LossPatterns::LossPatterns(uint32_t clockRate, size_t window)
    : mClockRate(clockRate > 0 ? clockRate : 1),
      mWindow(static_cast<int64_t>(std::clamp<size_t>(window, 1, kMaxLossWindow))) {}

size_t LossPatterns::slotOf(int64_t sequence) const {
  return static_cast<size_t>(static_cast<uint64_t>(sequence) % kMaxLossWindow);
}

void LossPatterns::add(int64_t extendedSequence, uint32_t rtpTimestamp) {
  if (!mRunOpen) {
    startRun(extendedSequence, rtpTimestamp);
    return;
  }
  if (extendedSequence <= mDecidedUpTo) {
    lowerRunStart(extendedSequence, rtpTimestamp);
    return;
  }
  if (extendedSequence > mHighest) {
    learnPacketTime(rtpTimestamp);
    // Decided before the new number's bit is set: the slot it takes may be
    // that of a number leaving the window.
    decideUpTo(extendedSequence - mWindow);
    mHighest = extendedSequence;
  }
  mSeen.set(slotOf(extendedSequence));
}

void LossPatterns::add(int64_t extendedSequence, uint32_t rtpTimestamp, int64_t arrivalNs) {
  if (mRunOpen && extendedSequence <= mDecidedUpTo && recover(extendedSequence)) return;
  if (mRunOpen && extendedSequence < mHighest && extendedSequence > mDecidedUpTo) {
    noteLateness(extendedSequence, arrivalNs);
  }
  const bool wasOpen = mRunOpen;
  const int64_t highestBefore = mHighest;
  add(extendedSequence, rtpTimestamp);
  if (!wasOpen) {
    mHoleCount = 0;
    if (auto* judged = mJudgedLost.held()) judged->reset();
    mRunStartNs = arrivalNs;
  }
  forgetDecidedHoles();
  if (wasOpen && extendedSequence > highestBefore + 1) {
    pushHole(highestBefore + 1, extendedSequence - 1, arrivalNs);
  }
  decideOverdue(arrivalNs);
}

int64_t LossPatterns::reorderAllowanceNs() const {
  const int64_t learned =
      mMaxLatenessNs > kMaxReorderAllowanceNs / 2 ? kMaxReorderAllowanceNs : 2 * mMaxLatenessNs;
  return std::clamp(learned, kMinReorderAllowanceNs, kMaxReorderAllowanceNs);
}

// A number judged lost within the window whose packet came after all.
bool LossPatterns::recover(int64_t extendedSequence) {
  if (mDecidedUpTo - extendedSequence >= static_cast<int64_t>(kMaxLossWindow)) return false;
  const size_t slot = slotOf(extendedSequence);
  auto* judged = mJudgedLost.held();
  if (judged == nullptr || !judged->test(slot)) return false;
  judged->reset(slot);
  ++mRecovered;
  ++mIntervalRecovered;
  if (mLost > 0) --mLost;
  // It came later than the allowance: the path reorders more than was seen.
  mMaxLatenessNs = std::max(mMaxLatenessNs, reorderAllowanceNs());
  return true;
}

// How long after a later packet passed its number this one came.
void LossPatterns::noteLateness(int64_t extendedSequence, int64_t arrivalNs) {
  for (size_t i = 0; i < mHoleCount; ++i) {
    const Hole& passed = hole(i);
    if (passed.last < extendedSequence) continue;
    int64_t lateNs = 0;
    if (elapsed(passed.passedNs, arrivalNs, &lateNs))
      mMaxLatenessNs = std::max(mMaxLatenessNs, lateNs);
    return;
  }
}

void LossPatterns::pushHole(int64_t first, int64_t last, int64_t passedNs) {
  if (mHoleCount == kMaxHoles) {
    decideUpTo(hole(0).last);
    forgetDecidedHoles();
  }
  mHoles.need()[(mHoleStart + mHoleCount) % kMaxHoles] = Hole{first, last, passedNs};
  ++mHoleCount;
}

void LossPatterns::forgetDecidedHoles() {
  while (mHoleCount > 0 && hole(0).last <= mDecidedUpTo) {
    mHoleStart = (mHoleStart + 1) % kMaxHoles;
    --mHoleCount;
  }
}

// Oldest first: a hole is decided with every number before it. The numbers
// that came before the oldest hole still open are decided received at once,
// once the run has gone on for longer than the allowance (before that, a
// packet from before its first may still begin it).
void LossPatterns::decideOverdue(int64_t nowNs) {
  const int64_t allowance = reorderAllowanceNs();
  while (mHoleCount > 0) {
    const Hole& oldest = hole(0);
    int64_t missingNs = 0;
    if (!elapsed(oldest.passedNs, nowNs, &missingNs) || missingNs < allowance) break;
    decideUpTo(oldest.last);
    forgetDecidedHoles();
  }
  int64_t runNs = 0;
  if (!elapsed(mRunStartNs, nowNs, &runNs) || runNs < allowance) return;
  decideUpTo(mHoleCount > 0 ? hole(0).first - 1 : mHighest);
}

// A packet from before the run's first one, while nothing of the run is
// decided and it lies within the window: the run begins with it, and the
// numbers between are undecided, as the stream statistics take them.
void LossPatterns::lowerRunStart(int64_t extendedSequence, uint32_t rtpTimestamp) {
  if (mRunDecided || mHighest - extendedSequence >= mWindow) return;
  mDecidedUpTo = extendedSequence - 1;
  mRunFirstSequence = extendedSequence;
  mRunTimestampUnits += static_cast<int32_t>(mRunFirstTimestamp - rtpTimestamp);
  mRunFirstTimestamp = rtpTimestamp;
  mSeen.set(slotOf(extendedSequence));
}

void LossPatterns::startRun(int64_t extendedSequence, uint32_t rtpTimestamp) {
  mRunOpen = true;
  mRunDecided = false;
  mDecidedUpTo = extendedSequence - 1;
  mHighest = extendedSequence;
  mSeen.reset();
  mSeen.set(slotOf(extendedSequence));
  mRunFirstSequence = extendedSequence;
  mRunFirstTimestamp = rtpTimestamp;
  mHighestTimestamp = rtpTimestamp;
  mRunTimestampUnits = 0;
}

// The timestamp difference as a signed 32-bit number: the wrap is a small step.
void LossPatterns::learnPacketTime(uint32_t rtpTimestamp) {
  mRunTimestampUnits += static_cast<int32_t>(rtpTimestamp - mHighestTimestamp);
  mHighestTimestamp = rtpTimestamp;
}

// Numbers above the old highest were never seen: a hole of any length is one
// step.
void LossPatterns::decideUpTo(int64_t sequence) {
  if (mDecidedUpTo < sequence) mRunDecided = true;
  while (mDecidedUpTo < sequence && mDecidedUpTo < mHighest) {
    const size_t slot = slotOf(mDecidedUpTo + 1);
    if (mSeen.test(slot)) {
      onReceived(1);
      if (auto* judged = mJudgedLost.held()) judged->reset(slot);
    } else {
      onLost(1);
      mJudgedLost.need().set(slot);
    }
    mSeen.reset(slot);
    ++mDecidedUpTo;
  }
  if (mDecidedUpTo < sequence) {
    onLost(static_cast<uint64_t>(sequence - mDecidedUpTo));
    mDecidedUpTo = sequence;
  }
}

void LossPatterns::flush() {
  if (!mRunOpen) return;
  decideUpTo(mHighest);
  mEarlierTimestampUnits += mRunTimestampUnits;
  mEarlierSequenceSpan += static_cast<double>(mHighest - mRunFirstSequence);
  mRunTimestampUnits = 0;
  mRunFirstSequence = mHighest;
  mRunOpen = false;
  mHoleCount = 0;
}

void LossPatterns::addLostAtEnd(uint64_t packets) {
  flush();
  if (packets > 0) onLost(packets);
}

void LossPatterns::markInterval() {
  mIntervalDecided = 0;
  mIntervalLost = 0;
  mIntervalLossBursts = 0;
  mIntervalMaxLossBurst = 0;
  mIntervalRecovered = 0;
}

void LossPatterns::onReceived(uint64_t packets) {
  endLossRun();
  mDecided += packets;
  mIntervalDecided += packets;
  if (!mClusterOpen) {
    mOpenGapPackets += packets;
    return;
  }
  if (mReceivedSinceLoss + packets < kBurstGapMinimum) {
    mReceivedSinceLoss += packets;
    return;
  }
  closeCluster();
  mOpenGapPackets += mReceivedSinceLoss + packets;
  mReceivedSinceLoss = 0;
}

void LossPatterns::onLost(uint64_t packets) {
  mDecided += packets;
  mLost += packets;
  mIntervalDecided += packets;
  mIntervalLost += packets;
  mLossRun += packets;
  if (mClusterOpen) {
    mClusterPackets += mReceivedSinceLoss + packets;
    mClusterLosses += packets;
  } else {
    mClusterOpen = true;
    mClusterPackets = packets;
    mClusterLosses = packets;
  }
  mReceivedSinceLoss = 0;
}

void LossPatterns::endLossRun() {
  if (mLossRun == 0) return;
  ++mLossBursts;
  mMaxLossBurst = std::max(mMaxLossBurst, mLossRun);
  ++mIntervalLossBursts;
  mIntervalMaxLossBurst = std::max(mIntervalMaxLossBurst, mLossRun);
  mLossRun = 0;
}

void LossPatterns::closeCluster() {
  if (mClusterLosses >= 2) {
    closeGap();
    ++mBursts;
    mBurstPackets += mClusterPackets;
    mBurstLosses += mClusterLosses;
  } else {
    ++mOpenGapPackets;
    ++mGapLosses;
  }
  mClusterOpen = false;
  mClusterLosses = 0;
  mClusterPackets = 0;
}

void LossPatterns::closeGap() {
  if (mOpenGapPackets == 0) return;
  ++mGaps;
  mGapPackets += mOpenGapPackets;
  mOpenGapPackets = 0;
}

// What the report time assumes: Gmin packets received after the last one
// decided, which ends the run of losses, the cluster and the gap under way.
void LossPatterns::settle() {
  endLossRun();
  if (mClusterOpen) {
    closeCluster();
    mOpenGapPackets += mReceivedSinceLoss;
    mReceivedSinceLoss = 0;
  }
  closeGap();
}

// Only what was decided, here and now: a run that a packet after it ended.
void LossPatterns::copyInterval(LossPatternFigures* figures) const {
  figures->intervalLossBursts = mIntervalLossBursts;
  figures->intervalMaxLossBurst = mIntervalMaxLossBurst;
  figures->intervalDecided = mIntervalDecided;
  figures->intervalLost = mIntervalLost;
  figures->intervalRecovered = mIntervalRecovered;
}

LossPatternFigures LossPatterns::figures() const {
  LossPatterns settled = *this;
  settled.settle();
  LossPatternFigures figures;
  figures.decided = settled.mDecided;
  figures.lost = settled.mLost;
  figures.recovered = settled.mRecovered;
  figures.lossBursts = settled.mLossBursts;
  figures.maxLossBurst = settled.mMaxLossBurst;
  copyInterval(&figures);
  figures.bursts = settled.mBursts;
  figures.gaps = settled.mGaps;
  figures.burstDensity = ratio(settled.mBurstLosses, settled.mBurstPackets);
  figures.gapDensity = ratio(settled.mGapLosses, settled.mGapPackets);
  const double runSpan = static_cast<double>(mHighest - mRunFirstSequence);
  const double span = mEarlierSequenceSpan + (mRunOpen ? runSpan : 0);
  const double units = mEarlierTimestampUnits + (mRunOpen ? mRunTimestampUnits : 0);
  const double msPerPacket = span > 0 && units > 0 ? units / span * 1000.0 / mClockRate : 0;
  figures.burstDurationMs = ratio(settled.mBurstPackets, settled.mBursts) * msPerPacket;
  figures.gapDurationMs = ratio(settled.mGapPackets, settled.mGaps) * msPerPacket;
  figures.packetTimeMs = msPerPacket;
  return figures;
}

LossPatternFigures LossPatterns::figuresIfEndedNow() const {
  LossPatterns ended = *this;
  ended.flush();
  LossPatternFigures figures = ended.figures();
  copyInterval(&figures);
  return figures;
}

}  // namespace rtp_probe
