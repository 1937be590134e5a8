// SPDX-License-Identifier: Apache-2.0
// The figures a run reads from its objects and sockets for the report, while
// they still exist.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_RUN_FIGURES_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_RUN_FIGURES_H

#include <SocketWrapper.h>

#include "report/probe_report.h"
#include "stats/send_figures.h"

#include <cstdint>
#include <optional>

namespace rtp_probe {

// The figures of one object of the run.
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

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_RUN_FIGURES_H
