// SPDX-License-Identifier: Apache-2.0
#include "stats/transit_spread.h"

#include <algorithm>
#include <cmath>

namespace rtp_probe {

TransitSpread::TransitSpread(uint32_t clockRate) : mClockRate(clockRate > 0 ? clockRate : 1) {}

void TransitSpread::restart() { *this = TransitSpread(mClockRate); }

void TransitSpread::add(uint32_t rtpTimestamp, int64_t arrivalNs) {
  if (!mStarted) {
    mStarted = true;
    mLastTimestamp = rtpTimestamp;
    mLastArrivalNs = arrivalNs;
    return;
  }
  // In floating point: arrival times are the caller's and may be anything.
  const double arrivedUnits =
      (static_cast<double>(arrivalNs) - static_cast<double>(mLastArrivalNs)) * mClockRate / 1e9;
  const double movedUnits = static_cast<int32_t>(rtpTimestamp - mLastTimestamp);
  mLastTimestamp = rtpTimestamp;
  mLastArrivalNs = arrivalNs;
  const double d = std::fabs(arrivedUnits - movedUnits);
  if (!std::isfinite(d)) return;
  TransitSpreadFigures& f = mFigures;
  f.minUnits = f.samples == 0 ? d : std::min(f.minUnits, d);
  f.maxUnits = std::max(f.maxUnits, d);
  ++f.samples;
  const double delta = d - f.meanUnits;
  f.meanUnits += delta / static_cast<double>(f.samples);
  mSquares += delta * (d - f.meanUnits);
}

TransitSpreadFigures TransitSpread::figures() const {
  TransitSpreadFigures figures = mFigures;
  if (figures.samples > 0) {
    figures.deviationUnits =
        std::sqrt(std::max(0.0, mSquares / static_cast<double>(figures.samples)));
  }
  return figures;
}

}  // namespace rtp_probe
