// SPDX-License-Identifier: Apache-2.0
// What a sending run was to do and what it did: the figures the reports and
// the interval and status lines show of the sending side.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_SEND_FIGURES_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_SEND_FIGURES_H

#include <cstdint>

namespace rtp_probe {

struct SendPlan {
  uint64_t count = 0;
  double rate = 0;  // Packets (or frames) per second.
  uint32_t size = 0;
  int64_t durationNs = 0;     // 0: no limit but the count.
  uint32_t framePackets = 0;  // 0: single packets.
  uint8_t payloadType = 96;
  uint32_t clockRate = 90000;  // Of the RTP timestamps.
  uint32_t ssrc = 0;
  uint16_t firstSequence = 0;
  uint32_t firstTimestamp = 0;
};

struct SendResult {
  uint64_t attempted = 0;
  uint64_t sent = 0;
  uint64_t failures = 0;
  int lastError = 0;  // Of the last failed send, as a positive errno.
  uint64_t bytes = 0;
  double packetsPerSecond = 0;  // From the first to the last successful send.
  // Taken by the library without an error but never sent: what its sticky
  // error after a failed connect does. Not in `sent`.
  uint64_t droppedByLibrary = 0;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_SEND_FIGURES_H
