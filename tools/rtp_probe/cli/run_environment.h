// The three ways rtp-probe runs. Each sets up its SocketWrapper objects, runs
// the stream, tears the objects down and returns the report.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_RUN_ENVIRONMENT_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_RUN_ENVIRONMENT_H

#include "cli/probe_options.h"
#include "report/probe_report.h"
#include "session/stop_signal.h"

#include <optional>
#include <string>

namespace rtp_probe {

struct RunEnvironment {
  const ProbeOptions& options;
  StopSignal& stop;  // SIGINT / SIGTERM, or a receiver that has its count.
};

// Each returns the report, or nothing after it wrote a one-line reason for
// failing to set up to standard error.
std::optional<ProbeReport> runLoopback(const RunEnvironment& environment);
std::optional<ProbeReport> runSend(const RunEnvironment& environment);
std::optional<ProbeReport> runReceive(const RunEnvironment& environment);

// The statistics' settings from --clock-rate and --max-streams.
ReceiveSettings receiveSettingsOf(const ProbeOptions& options);

// The figures of one object of the run, read while it still exists.
LibraryObjectReport libraryReport(const char* role, SocketWrapper& wrapper, int fd);

// Compares what the sending object took (`send->sent`, and `otherSends`
// datagrams of the run's own besides) with what it sent, and moves the
// difference, which its sticky error swallows, out of the sent packets of
// `packetSize` bytes into `droppedByLibrary`.
void countDroppedSends(const LibraryObjectReport& sender, uint64_t otherSends, uint32_t packetSize,
                       SendResult* send);

// The type of service of `fd`, for the report.
std::optional<TypeOfServiceReport> readTypeOfService(int fd, int family, const char* role);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_RUN_ENVIRONMENT_H
