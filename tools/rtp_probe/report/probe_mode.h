// SPDX-License-Identifier: Apache-2.0
// Which of its runs rtp-probe made: what the command line chose and the
// report names.
#ifndef QUORIN_TOOLS_RTP_PROBE_REPORT_PROBE_MODE_H
#define QUORIN_TOOLS_RTP_PROBE_REPORT_PROBE_MODE_H

namespace rtp_probe {

enum class ProbeMode {
  kLoopback,  // No subcommand: a sender and a receiver object on loopback.
  kSend,
  kReceive,
  kAnalyze,  // A capture file read as a receiver would have heard it.
  kServe,    // A responder to calls.
  kCall,     // A two-way call to a server.
};

// The subcommand's name, as the command line takes it and the report's
// "mode" gives it; "loopback" for the run without one.
inline const char* probeModeName(ProbeMode mode) {
  switch (mode) {
    case ProbeMode::kSend:
      return "send";
    case ProbeMode::kReceive:
      return "recv";
    case ProbeMode::kAnalyze:
      return "analyze";
    case ProbeMode::kServe:
      return "serve";
    case ProbeMode::kCall:
      return "call";
    case ProbeMode::kLoopback:
      break;
  }
  return "loopback";
}

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_REPORT_PROBE_MODE_H
