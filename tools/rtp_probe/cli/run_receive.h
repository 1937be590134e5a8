// SPDX-License-Identifier: Apache-2.0
// `recv`: one SocketWrapper receiving on --local. With --peer the library
// creates the socket and connects it, so only that peer is heard; without,
// the probe binds the socket itself and hands it over to be adopted, which
// leaves it unconnected, so that any sender is heard.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_RUN_RECEIVE_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_RUN_RECEIVE_H

#include "cli/run_environment.h"
#include "report/probe_report.h"

#include <optional>

namespace rtp_probe {

std::optional<ProbeReport> runReceive(const RunEnvironment& environment);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_RUN_RECEIVE_H
