// SPDX-License-Identifier: Apache-2.0
// `rtp-probe serve --local ADDR:PORT`: answers calls until a signal, with a
// line (or a JSON line) per ended call. Returns the exit status.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_RUN_SERVE_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_RUN_SERVE_H

#include "cli/run_environment.h"

namespace rtp_probe {

int runServe(const RunEnvironment& environment);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_RUN_SERVE_H
