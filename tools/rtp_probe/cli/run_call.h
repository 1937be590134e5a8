// SPDX-License-Identifier: Apache-2.0
// `rtp-probe call HOST:PORT`: one call to a server, both directions reported
// side by side or as one JSON object. Returns the exit status.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_RUN_CALL_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_RUN_CALL_H

#include "cli/run_environment.h"

namespace rtp_probe {

int runCall(const RunEnvironment& environment);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_RUN_CALL_H
