// SPDX-License-Identifier: Apache-2.0
// How the sender's media clock ran against the receiver's arrival clock,
// as capture analysers show it per stream: the measured clock rate (the
// least-squares slope of RTP time over arrival time, over the packets whose
// timestamp moved), the drift that rate makes against the nominal one over
// the stream, and the skew: the largest difference, either sign, between a
// packet's RTP time at the nominal rate and its arrival, both counted from
// the first packet. The fit is updated in the numerically stable form
// (running means and co-moments), so hours of packets at 90 kHz lose no
// precision. Memory is fixed. Pure and not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_CLOCK_DRIFT_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_CLOCK_DRIFT_H

#include <cstdint>
#include <optional>

namespace rtp_probe {

struct ClockDriftFigures {
  // Nothing until two packets with different timestamps, a second of
  // arrivals apart or more, have come.
  std::optional<double> measuredHz;
  std::optional<double> driftMs;  // Positive: the sender's clock ran fast.
  double maxSkewMs = 0;           // Positive: RTP time ahead of the arrivals.
};

class ClockDrift {
 public:
  // REQUIRES: nominalHz > 0.
  explicit ClockDrift(uint32_t nominalHz);

  // One distinct packet, in arrival order.
  void add(uint32_t rtpTimestamp, int64_t arrivalNs);
  // The sender began anew: its timestamps have nothing to do with the old.
  void restart();

  ClockDriftFigures figures() const;

 private:
  uint32_t mNominalHz;
  bool mStarted = false;
  uint32_t mLastTimestamp = 0;
  int64_t mUnits = 0;  // Unwrapped, from the first packet.
  int64_t mFirstArrivalNs = 0;
  int64_t mLastArrivalNs = 0;
  bool mHaveLastUnits = false;
  int64_t mLastFittedUnits = 0;
  // The fit: arrival seconds x against RTP units y, both from the first.
  uint64_t mCount = 0;
  double mMeanX = 0;
  double mMeanY = 0;
  double mCoMomentXY = 0;
  double mMomentXX = 0;
  double mMaxSkewMs = 0;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_CLOCK_DRIFT_H
