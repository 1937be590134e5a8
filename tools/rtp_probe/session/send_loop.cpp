// SPDX-License-Identifier: Apache-2.0
#include "session/send_loop.h"

#include <algorithm>

namespace rtp_probe {

void sendStream(RtpSender& sender, const SendPlan& plan, const StopSignal& stop, PeriodicJobs& jobs,
                SendResult* result) {
  const int64_t startNs = sender.startNs();
  const double periodNs = 1e9 / plan.rate;
  const uint64_t perTick = plan.framePackets > 0 ? plan.framePackets : 1;
  // The limits keep tick * periodNs within a month of nanoseconds.
  for (uint64_t tick = 0; result->attempted < plan.count; ++tick) {
    const int64_t offsetNs = static_cast<int64_t>(static_cast<double>(tick) * periodNs);
    if (plan.durationNs > 0 && offsetNs >= plan.durationNs) break;
    if (!jobs.sleepUntil(startNs + offsetNs, stop)) break;
    const uint64_t packets = std::min(perTick, plan.count - result->attempted);
    sender.send(static_cast<uint32_t>(packets), result);
  }
  result->packetsPerSecond = sender.packetsPerSecond();
}

}  // namespace rtp_probe
