// SPDX-License-Identifier: Apache-2.0
// What each of rtp-probe's three runs is given: the options, the socket
// settings filled once from them, the stop signal, and the library's log,
// whose lines the run shows between its packets. Each run sets up its
// SocketWrapper objects, runs the stream, tears the objects down and returns
// the report, or nothing after it wrote a one-line reason for failing to set
// up to standard error.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_RUN_ENVIRONMENT_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_RUN_ENVIRONMENT_H

#include "cli/library_log.h"
#include "cli/probe_options.h"
#include "session/socket_settings.h"
#include "session/stop_signal.h"

namespace rtp_probe {

struct RunEnvironment {
  const ProbeOptions& options;
  const SocketSettings socketSettings;
  StopSignal& stop;  // SIGINT / SIGTERM, or a receiver that has its count.
  LibraryLog& libraryLog;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_RUN_ENVIRONMENT_H
