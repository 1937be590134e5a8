// SPDX-License-Identifier: Apache-2.0
// How far one stream's RTP timestamp moves per sequence number, learned from
// the stream itself, and whether its timestamps and arrival times explain a
// jump of its sequence numbers too long for the sequence check alone: an
// outage ahead, or a packet far behind the highest that is merely late.
//
// The pace is learned from the steps between successive highest packets. Its
// usual step is the median of the recent nonzero one-number steps (the frame
// step of video, the packet step of audio); steps more than twice that per
// number are gaps in the timestamps (silence left out, frames skipped) and
// stay out of the mean, so that the mean per number is the pace while the
// stream sends: the frame step over the packets of a frame for video, the
// packet step for audio. Memory is fixed. Pure and not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_TIMESTAMP_PACE_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_TIMESTAMP_PACE_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace rtp_probe {

// A jump to judge, measured from the highest packet so far.
struct SequenceJump {
  int64_t numbers = 0;          // Sequence numbers moved over, ahead or back: at least 1.
  uint32_t timestampUnits = 0;  // The timestamp's move the same way, modulo 2^32.
  // How much longer the packet took on its way than the highest did, in
  // timestamp units: arrival gap less timestamp move. About 0 for an outage
  // whose timestamps say what the arrivals say; the lateness for a late one.
  double transitChangeUnits = 0;
};

class TimestampPace {
 public:
  // One step of the highest packet: `numbers` ahead (1 or more), the
  // timestamp moving by `units` (negative for video whose frames are sent out
  // of presentation order). Steps of more than kMaxLearnedNumbers are not
  // learned from: a hole that long is what the pace is asked about.
  void learn(int64_t numbers, int64_t units);

  // Whether the stream's timestamps and arrivals explain `jump`, for a stream
  // counted at `clockRate` whose jitter is now `jitterUnits`: the arrival gap
  // agrees with the timestamp's move, and once the pace is known, the numbers
  // moved over agree with it too. Random timestamps fail the first test but
  // once in several thousand tries, which the second makes rarer still.
  bool explains(const SequenceJump& jump, uint32_t clockRate, double jitterUnits) const;

  static constexpr int64_t kMaxLearnedNumbers = 64;

 private:
  bool known() const;
  bool videoLike() const;
  void noteUsualStep(int64_t units);
  void halveWhenFull();
  bool numbersFit(const SequenceJump& jump, double slackUnits) const;
  static double transitSlackUnits(const SequenceJump& jump, uint32_t clockRate, double jitterUnits);

  std::array<uint32_t, 16> mRecentSteps{};  // Nonzero one-number steps, a ring.
  size_t mRecentCount = 0;
  uint32_t mUsualStep = 0;  // 0: not yet known.
  // Over steps that were no gap, halved now and then so that the pace follows
  // the stream: numbers moved over and the timestamp's move across them.
  double mNumbers = 0;
  double mUnits = 0;
  // Of one-number steps, those that kept the timestamp (packets of one frame).
  uint32_t mOneNumberSteps = 0;
  uint32_t mSameTimestampSteps = 0;
  uint32_t mGaps = 0;  // Gaps in the timestamps lately: halved with the rest.
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_TIMESTAMP_PACE_H
