// SPDX-License-Identifier: Apache-2.0
#include "stats/clock_drift.h"

#include <cmath>

namespace rtp_probe {
namespace {

// Shorter than this, a second of jitter would be the slope.
constexpr double kMinFitSeconds = 1;

}  // namespace

ClockDrift::ClockDrift(uint32_t nominalHz) : mNominalHz(nominalHz > 0 ? nominalHz : 1) {}

void ClockDrift::restart() { *this = ClockDrift(mNominalHz); }

void ClockDrift::add(uint32_t rtpTimestamp, int64_t arrivalNs) {
  if (!mStarted) {
    mStarted = true;
    mLastTimestamp = rtpTimestamp;
    mFirstArrivalNs = arrivalNs;
  } else {
    // A signed step, so that the wrap and a reordered packet are small
    // moves; a run far beyond int64 is a new beginning.
    const int32_t step = static_cast<int32_t>(rtpTimestamp - mLastTimestamp);
    if (__builtin_add_overflow(mUnits, step, &mUnits)) {
      restart();
      add(rtpTimestamp, arrivalNs);
      return;
    }
    mLastTimestamp = rtpTimestamp;
  }
  mLastArrivalNs = arrivalNs;
  // In floating point: arrival times are the caller's and may be anything.
  const double seconds =
      (static_cast<double>(arrivalNs) - static_cast<double>(mFirstArrivalNs)) / 1e9;
  const double units = static_cast<double>(mUnits);
  const double skewMs = (units / mNominalHz - seconds) * 1000;
  if (std::fabs(skewMs) > std::fabs(mMaxSkewMs)) mMaxSkewMs = skewMs;
  // The later packets of a video frame share its timestamp: only the first
  // says when the frame's time was.
  if (mHaveLastUnits && mUnits == mLastFittedUnits) return;
  mHaveLastUnits = true;
  mLastFittedUnits = mUnits;
  ++mCount;
  const double n = static_cast<double>(mCount);
  const double dx = seconds - mMeanX;
  mMeanX += dx / n;
  mMeanY += (units - mMeanY) / n;
  mCoMomentXY += dx * (units - mMeanY);
  mMomentXX += dx * (seconds - mMeanX);
}

ClockDriftFigures ClockDrift::figures() const {
  ClockDriftFigures figures;
  figures.maxSkewMs = mMaxSkewMs;
  const double spanSeconds =
      (static_cast<double>(mLastArrivalNs) - static_cast<double>(mFirstArrivalNs)) / 1e9;
  if (mCount < 2 || spanSeconds < kMinFitSeconds || !(mMomentXX > 0)) return figures;
  const double slope = mCoMomentXY / mMomentXX;
  if (!std::isfinite(slope)) return figures;
  figures.measuredHz = slope;
  figures.driftMs = (slope / mNominalHz - 1) * spanSeconds * 1000;
  return figures;
}

}  // namespace rtp_probe
