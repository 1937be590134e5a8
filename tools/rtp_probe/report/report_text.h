// SPDX-License-Identifier: Apache-2.0
// The report for a person reading a terminal.
#ifndef QUORIN_TOOLS_RTP_PROBE_REPORT_REPORT_TEXT_H
#define QUORIN_TOOLS_RTP_PROBE_REPORT_REPORT_TEXT_H

#include "report/probe_report.h"

#include <iosfwd>

namespace rtp_probe {

void printTextReport(const ProbeReport& report, std::ostream& out);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_REPORT_REPORT_TEXT_H
