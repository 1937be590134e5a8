// SPDX-License-Identifier: Apache-2.0
#include "stats/timestamp_pace.h"

#include <algorithm>
#include <cmath>

namespace rtp_probe {
namespace {

// Nonzero one-number steps before the usual step counts, and numbers learned
// from before the pace does.
constexpr size_t kMinUsualSteps = 8;
constexpr double kMinLearnedNumbers = 32;
// Where the learned figures are halved: the pace is that of the last few
// thousand packets.
constexpr double kHalveAtNumbers = 8192;
// A step of more than this many usual steps per number is a gap.
constexpr int64_t kGapSteps = 2;
// More than one in eight one-number steps keeping the timestamp: frames of
// several packets.
constexpr uint32_t kVideoShare = 8;

// How many numbers a timestamp move may have carried, as a share of what the
// pace says over the move give or take the transit's slack (a sender that
// stamps its packets with the time it sends them stamps its own pauses and
// bursts into them). No stream sends much faster than its timestamps move,
// so the upper bound is firm where one packet carries one timestamp; frames
// vary in size, so video gets more room. A gap in the timestamps (silence,
// skipped frames) may have taken any part of the time, hence no lower bound
// then.
constexpr double kMostPerPace = 1.25;
constexpr double kMostPerPaceVideo = 3.0;
constexpr double kLeastPerPace = 0.5;
constexpr double kSlackNumbers = 2;

// How far the arrival gap may stray from the timestamp move: the path's
// jitter and a relay's or scheduler's pause, plus the two clocks drifting
// apart over a long hole, but never more than two seconds. Random timestamps
// (a sender that began anew) fall in that window once in several thousand
// tries at most, and must fit the numbers too.
constexpr double kTransitSlackSeconds = 0.2;
constexpr double kTransitJitters = 16;
constexpr double kTransitDriftShare = 0.02;
constexpr double kMaxTransitSlackSeconds = 2.0;

}  // namespace

void TimestampPace::learn(int64_t numbers, int64_t units) {
  if (numbers < 1 || numbers > kMaxLearnedNumbers) return;
  if (numbers == 1) {
    ++mOneNumberSteps;
    if (units == 0) ++mSameTimestampSteps;
    if (units > 0) noteUsualStep(units);
  }
  if (mUsualStep == 0 || units < 0) return;
  if (units > kGapSteps * numbers * static_cast<int64_t>(mUsualStep) + kGapSteps) {
    ++mGaps;
    return;
  }
  mNumbers += static_cast<double>(numbers);
  mUnits += static_cast<double>(units);
  halveWhenFull();
}

// The median of the last sixteen, taken again every eighth step.
void TimestampPace::noteUsualStep(int64_t units) {
  mRecentSteps[mRecentCount % mRecentSteps.size()] =
      static_cast<uint32_t>(std::min<int64_t>(units, UINT32_MAX));
  ++mRecentCount;
  if (mRecentCount < kMinUsualSteps || mRecentCount % kMinUsualSteps != 0) return;
  const size_t count = std::min(mRecentCount, mRecentSteps.size());
  std::array<uint32_t, 16> sorted = mRecentSteps;
  std::nth_element(sorted.begin(), sorted.begin() + count / 2, sorted.begin() + count);
  mUsualStep = sorted[count / 2];
  if (mRecentCount >= 2 * mRecentSteps.size()) mRecentCount = mRecentSteps.size();
}

void TimestampPace::halveWhenFull() {
  if (mNumbers < kHalveAtNumbers) return;
  mNumbers /= 2;
  mUnits /= 2;
  mOneNumberSteps /= 2;
  mSameTimestampSteps /= 2;
  mGaps /= 2;
}

bool TimestampPace::known() const {
  return mUsualStep > 0 && mNumbers >= kMinLearnedNumbers && mUnits > 0;
}

bool TimestampPace::videoLike() const {
  return static_cast<uint64_t>(mSameTimestampSteps) * kVideoShare > mOneNumberSteps;
}

bool TimestampPace::explains(const SequenceJump& jump, uint32_t clockRate,
                             double jitterUnits) const {
  const double slack = transitSlackUnits(jump, clockRate, jitterUnits);
  if (!std::isfinite(jump.transitChangeUnits) || std::fabs(jump.transitChangeUnits) > slack) {
    return false;
  }
  return !known() || numbersFit(jump, slack);
}

bool TimestampPace::numbersFit(const SequenceJump& jump, double slackUnits) const {
  const double step = mUnits / mNumbers;
  const double units = static_cast<double>(jump.timestampUnits);
  const double numbers = static_cast<double>(jump.numbers);
  const bool video = videoLike();
  const double most =
      (units + slackUnits) / step * (video ? kMostPerPaceVideo : kMostPerPace) + kSlackNumbers;
  const double least =
      video || mGaps > 0 ? 0 : (units - slackUnits) / step * kLeastPerPace - kSlackNumbers;
  return numbers >= least && numbers <= most;
}

double TimestampPace::transitSlackUnits(const SequenceJump& jump, uint32_t clockRate,
                                        double jitterUnits) {
  const double rate = static_cast<double>(clockRate);
  return std::min(kTransitSlackSeconds * rate + kTransitJitters * jitterUnits +
                      kTransitDriftShare * jump.timestampUnits,
                  kMaxTransitSlackSeconds * rate);
}

}  // namespace rtp_probe
