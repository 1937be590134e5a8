// SPDX-License-Identifier: Apache-2.0
#include "report/exit_status.h"

#include "report/run_warnings.h"
#include "report/stream_playability.h"

namespace rtp_probe {

int exitStatusOf(const ProbeReport& report) {
  if (report.capture && !report.capture->damage.empty()) return kBadInputExitStatus;
  if (report.send &&
      (report.send->failures > 0 || report.send->droppedByLibrary > 0 || report.send->sent == 0)) {
    return 1;
  }
  // A sender learns of the far end's loss from its reports.
  if (report.rtcp.remoteLost && *report.rtcp.remoteLost > 0) return 1;
  // Nor is a far end that went silent before the end of the stream.
  if (report.rtcp.remoteUnconfirmed.value_or(0) > 0) return 1;
  if (!report.receive) return 0;
  if (report.receive->received == 0 || report.receive->lost > 0) return 1;
  // Figures that leave out much of what looked like RTP are no clean bill.
  if (tooMuchUntracked(*report.receive)) return 1;
  // A receiver that the probe fed itself must have had every packet.
  if (report.send && report.receive->received < report.send->sent) return 1;
  if (!unplayableStreams(*report.receive).empty()) return 1;
  return 0;
}

}  // namespace rtp_probe
