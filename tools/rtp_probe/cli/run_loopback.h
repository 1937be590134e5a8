// SPDX-License-Identifier: Apache-2.0
// The default run: two SocketWrapper objects on loopback. The receiver adopts
// a socket the probe bound to an ephemeral port; the sender has the library
// create its socket, connected to that port.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_RUN_LOOPBACK_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_RUN_LOOPBACK_H

#include "cli/run_environment.h"
#include "report/probe_report.h"

#include <optional>

namespace rtp_probe {

std::optional<ProbeReport> runLoopback(const RunEnvironment& environment);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_RUN_LOOPBACK_H
