// SPDX-License-Identifier: Apache-2.0
// What rtp-probe's exit status says of a run.
#ifndef QUORIN_TOOLS_RTP_PROBE_REPORT_EXIT_STATUS_H
#define QUORIN_TOOLS_RTP_PROBE_REPORT_EXIT_STATUS_H

#include "report/probe_report.h"

namespace rtp_probe {

// 0 when the run went as it should: every datagram handed to the library
// left, and nothing was lost (where the probe sent and received, everything
// arrived); 2 for a damaged capture, the input being at fault; 1 otherwise.
int exitStatusOf(const ProbeReport& report);

// A capture that cannot be read to its end, as for a bad command line.
constexpr int kBadInputExitStatus = 2;

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_REPORT_EXIT_STATUS_H
