// The three ways rtp-probe runs. Each sets up its SocketWrapper objects, runs
// the stream, tears the objects down and returns the report.
#ifndef QUORIN_TOOLS_RTP_PROBE_PROBE_RUN_H
#define QUORIN_TOOLS_RTP_PROBE_PROBE_RUN_H

#include "library_log.h"
#include "probe_options.h"
#include "probe_report.h"
#include "stop_signal.h"

#include <optional>
#include <string>

namespace rtp_probe {

struct RunEnvironment {
  const ProbeOptions& options;
  LibraryLog& log;
  StopSignal& stop;  // SIGINT / SIGTERM, or a receiver that has its count.
};

// Each returns the report, or nothing after it wrote a one-line reason for
// failing to set up to standard error.
std::optional<ProbeReport> runLoopback(const RunEnvironment& environment);
std::optional<ProbeReport> runSend(const RunEnvironment& environment);
std::optional<ProbeReport> runReceive(const RunEnvironment& environment);

// Before the objects are destroyed: their byte counts are logged then, and
// must reach the counters even when --quiet holds informational lines back
// (the log sink still keeps them off standard error).
void letTeardownLinesThrough(const ProbeOptions& options);

// The type of service of `fd`, for the report.
std::optional<TypeOfServiceReport> readTypeOfService(int fd, int family, const char* role);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_PROBE_RUN_H
