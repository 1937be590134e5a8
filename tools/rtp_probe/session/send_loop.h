// SPDX-License-Identifier: Apache-2.0
// The sending run's pacing: packets (or frames) at deadlines fixed from the
// start, so that a late one does not delay the ones after it, with the run's
// periodic jobs done in between.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_SEND_LOOP_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_SEND_LOOP_H

#include "session/periodic_jobs.h"
#include "session/rtp_sender.h"
#include "session/stop_signal.h"

namespace rtp_probe {

// Sends until the plan's count or duration is reached or `stop` is requested,
// counting into `result` as it goes, so that the jobs can show it.
void sendStream(RtpSender& sender, const SendPlan& plan, const StopSignal& stop, PeriodicJobs& jobs,
                SendResult* result);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_SEND_LOOP_H
