// SPDX-License-Identifier: Apache-2.0
// The lines --interval prints while a run goes on: per stream on the receiving
// side (packets, bitrate, loss and its runs, jitter, frames and lateness of
// the interval, with the stream's verdict of the interval), the stream and the
// far end's latest RTCP figures on the sending side. As text, or as one JSON
// object per line. Used by the run's main thread only.
#ifndef QUORIN_TOOLS_RTP_PROBE_REPORT_INTERVAL_LINES_H
#define QUORIN_TOOLS_RTP_PROBE_REPORT_INTERVAL_LINES_H

#include "report/status_line.h"
#include "stats/receive_statistics.h"
#include "stats/rtcp_summary.h"
#include "stats/send_figures.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

namespace rtp_probe {

class IntervalLines {
 public:
  // `startNs`: the monotonic start of the run, from which intervals count.
  // `status` is cleared before each line, so that the two do not mix.
  IntervalLines(bool json, std::ostream& out, StatusLine& status, int64_t startNs);

  // REQUIRES: `now` was taken at the end of the interval and the loss
  // patterns' intervals marked with it (RtpReceiver::intervalSummary).
  void printReceive(const ReceiveSummary& now, int64_t nowNs);
  void printSend(const SendResult& now, const RtcpSummary& rtcp, int64_t nowNs);
  // The line of the interval the end of the stream cut short: printed when
  // anything was sent since the line before, so that the lines add up to the
  // whole stream.
  void printSendEnd(const SendResult& now, const RtcpSummary& rtcp, int64_t nowNs);

 private:
  // The cumulative figures at the end of the interval before.
  struct StreamMark {
    uint64_t received = 0;
    uint64_t bytes = 0;
    uint64_t frames = 0;
    uint64_t incompleteFrames = 0;
    uint64_t latenessPackets = 0;
    std::array<uint64_t, kMaxPlayoutDelays> late{};
  };

  static StreamMark markOf(const StreamReport& stream);

  double secondsSinceStart(int64_t ns) const;
  void emit(const std::string& line);

  bool mJson;
  std::ostream& mOut;
  StatusLine& mStatus;
  int64_t mStartNs;
  int64_t mLastNs;
  // By SSRC; as many as the statistics track.
  std::map<uint32_t, StreamMark> mStreams;
  uint64_t mSent = 0;
  uint64_t mSentBytes = 0;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_REPORT_INTERVAL_LINES_H
