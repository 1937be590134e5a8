// SPDX-License-Identifier: Apache-2.0
// What a capture file held, record by record, beside the datagrams taken as
// RTP and RTCP: the frames that were no UDP datagram of the streams, and
// those the capture's snap length cut short.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_CAPTURE_FIGURES_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_CAPTURE_FIGURES_H

#include <cstdint>

namespace rtp_probe {

struct CaptureFigures {
  uint64_t records = 0;       // Frames read from the file.
  uint64_t udpDatagrams = 0;  // Of them, whole UDP datagrams (their payload maybe cut).
  uint64_t otherUdp = 0;      // UDP datagrams outside the ports asked for.
  // Datagrams of several RTP packets a sender's system was to cut up
  // (segmentation offload), taken as the packets a receiver gets.
  uint64_t coalesced = 0;
  uint64_t notUdp = 0;     // Not IP, or IP carrying something else.
  uint64_t fragments = 0;  // Pieces of fragmented UDP packets: not reassembled.
  // Records the snap length cut short, wherever the cut fell: those cut in
  // their UDP payload are datagrams too, and counted as truncated there.
  uint64_t truncated = 0;
  uint64_t malformed = 0;  // Headers whose lengths do not fit the frame.
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_CAPTURE_FIGURES_H
