// SPDX-License-Identifier: Apache-2.0
// `analyze FILE`: a pcap or pcapng capture read as a receiver would have
// heard it, with the capture's timestamps as arrival times, into the report a
// `recv` run gives. A file that cannot be read from its start is refused with
// one line; one damaged further on gives the report of what was read before
// the damage, which it names with its byte offset.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_RUN_ANALYZE_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_RUN_ANALYZE_H

#include "cli/run_environment.h"
#include "report/probe_report.h"

#include <optional>
#include <string>

namespace rtp_probe {

// Nothing, after one line on standard error, when no record could be read.
std::optional<ProbeReport> runAnalyze(const RunEnvironment& environment);

// The line that names a damaged capture's file and where it is damaged.
std::string captureDamageLine(const CaptureReport& capture);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_RUN_ANALYZE_H
