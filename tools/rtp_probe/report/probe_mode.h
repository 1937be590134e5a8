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
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_REPORT_PROBE_MODE_H
