// Sends a paced RTP stream through a SocketWrapper: one writeSock per packet,
// at deadlines fixed from the start so that a late packet does not delay the
// ones after it.
#ifndef QUORIN_TOOLS_RTP_PROBE_RTP_SENDER_H
#define QUORIN_TOOLS_RTP_PROBE_RTP_SENDER_H

#include <SocketWrapper.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace rtp_probe {

struct SendPlan {
  uint64_t count = 0;
  double rate = 0;  // Packets per second.
  uint32_t size = 0;
  int64_t durationNs = 0;  // 0: no limit but the count.
  uint8_t payloadType = 96;
  uint32_t ssrc = 0;
  uint16_t firstSequence = 0;
  uint32_t firstTimestamp = 0;
};

struct SendResult {
  uint64_t attempted = 0;
  uint64_t sent = 0;
  uint64_t failures = 0;
  int lastError = 0;  // Of the last failed writeSock, as a positive errno.
  uint64_t bytes = 0;
  double packetsPerSecond = 0;  // From the first to the last successful send.
};

// A plan with a random SSRC, timestamp base and first sequence number. With
// fewer than 65536 packets the first sequence number lies so close below the
// wrap that the stream goes through it.
SendPlan randomPlan(uint64_t count, double rate, uint32_t size, double durationSeconds);

// Sends until the plan is done or `stop` is set. `progress` is called between
// packets a few times a second with the result so far.
SendResult sendStream(SocketWrapper& wrapper, const SendPlan& plan, const std::atomic<bool>& stop,
                      const std::function<void(const SendResult&)>& progress);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_RTP_SENDER_H
