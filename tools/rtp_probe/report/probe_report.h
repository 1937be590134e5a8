// SPDX-License-Identifier: Apache-2.0
// The final report of a run: what it was, what was sent and received, and
// the library objects' own figures.
#ifndef QUORIN_TOOLS_RTP_PROBE_REPORT_PROBE_REPORT_H
#define QUORIN_TOOLS_RTP_PROBE_REPORT_PROBE_REPORT_H

#include <SocketWrapper.h>

#include "report/probe_mode.h"
#include "stats/capture_figures.h"
#include "stats/receive_statistics.h"
#include "stats/received_tos.h"
#include "stats/rtcp_summary.h"
#include "stats/send_figures.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtp_probe {

// One SocketWrapper of the run and its own figures (getStats).
struct LibraryObjectReport {
  std::string role;  // "sender" or "receiver".
  int fd = -1;
  std::optional<Sock_stats> stats;
};

// The library's log over the run: what it said at warning and error priority.
struct LibraryLogFigures {
  uint64_t warnings = 0;
  uint64_t errors = 0;
  std::string lastError;  // Without its newline; empty when there was none.
};

struct TypeOfServiceReport {
  std::string socketRole;  // Whose socket it was read from.
  std::string option;      // "IP_TOS" or "IPV6_TCLASS".
  int value = 0;
};

// The capture file an analyze run read.
struct CaptureReport {
  std::string file;
  std::string linkType;  // libpcap's name of it.
  CaptureFigures figures;
  // "byte offset N: " and what is wrong there, where the file is damaged;
  // the report holds what was read before it. Empty when read to its end.
  std::string damage;
  // SIP messages in it, those whose SDP was read, and those that could not
  // be read whole (nothing learned of them).
  uint64_t sipMessages = 0;
  uint64_t sdpSessions = 0;
  uint64_t sipMalformed = 0;
};

struct ProbeReport {
  ProbeMode mode = ProbeMode::kLoopback;
  std::string local;
  std::string peer;
  std::optional<SendPlan> plan;
  std::optional<SendResult> send;
  std::optional<ReceiveSummary> receive;
  std::optional<TypeOfServiceReport> typeOfService;
  std::vector<LibraryObjectReport> library;
  LibraryLogFigures libraryLog;
  uint64_t slotMismatches = 0;
  // Of the receiving object (the sending one in a send run); -1 unknown.
  int64_t kernelDrops = -1;
  // The TOS / traffic-class bytes the received datagrams carried.
  std::optional<ReceivedTos> receivedTos;
  bool rtcpEnabled = false;  // send and recv, unless --no-rtcp.
  RtcpSummary rtcp;
  bool interrupted = false;              // Ended by a signal before its count or duration.
  std::optional<CaptureReport> capture;  // analyze only.
};

// What one read of the receiving object brought on average (the library's
// received_datagrams over its receive_calls); nothing without a receiving
// object or before its first read.
inline std::optional<double> datagramsPerReceiveCall(const ProbeReport& report) {
  for (const LibraryObjectReport& object : report.library) {
    if (object.role != "receiver" || !object.stats || object.stats->receive_calls == 0) continue;
    return static_cast<double>(object.stats->received_datagrams) /
           static_cast<double>(object.stats->receive_calls);
  }
  return std::nullopt;
}

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_REPORT_PROBE_REPORT_H
