// SPDX-License-Identifier: Apache-2.0
// `send`: one SocketWrapper whose socket the library creates, binds to
// --local (any address of the peer's family by default) and connects to --peer,
// and the sending side of an RTCP session beside it.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_RUN_SEND_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_RUN_SEND_H

#include "cli/run_environment.h"
#include "report/probe_report.h"

#include <optional>

namespace rtp_probe {

std::optional<ProbeReport> runSend(const RunEnvironment& environment);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_RUN_SEND_H
