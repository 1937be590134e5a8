// SPDX-License-Identifier: Apache-2.0
// The spread of a stream's transit differences, as an extended report's
// Statistics Summary gives its jitter (RFC 3611 4.6): for each distinct
// packet after the first, in arrival order, |D| = the difference of its
// transit and its predecessor's (RFC 3550 6.4.1), in timestamp units, and
// over them the least, the most, the mean and the standard deviation.
// Memory is fixed. Pure and not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_TRANSIT_SPREAD_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_TRANSIT_SPREAD_H

#include <cstdint>

namespace rtp_probe {

struct TransitSpreadFigures {
  uint64_t samples = 0;  // Differences taken; the figures are 0 without any.
  double minUnits = 0;
  double maxUnits = 0;
  double meanUnits = 0;
  double deviationUnits = 0;
};

class TransitSpread {
 public:
  // REQUIRES: clockRate > 0.
  explicit TransitSpread(uint32_t clockRate);

  void add(uint32_t rtpTimestamp, int64_t arrivalNs);
  void restart();

  TransitSpreadFigures figures() const;

 private:
  uint32_t mClockRate;
  bool mStarted = false;
  uint32_t mLastTimestamp = 0;
  int64_t mLastArrivalNs = 0;
  TransitSpreadFigures mFigures;
  double mSquares = 0;  // Welford's sum of squared deviations.
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_TRANSIT_SPREAD_H
