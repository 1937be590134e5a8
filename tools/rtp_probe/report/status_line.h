// SPDX-License-Identifier: Apache-2.0
// A status line refreshed in place, for a person watching a terminal. Shows
// nothing when disabled (output to a file or a pipe, or --json).
#ifndef QUORIN_TOOLS_RTP_PROBE_REPORT_STATUS_LINE_H
#define QUORIN_TOOLS_RTP_PROBE_REPORT_STATUS_LINE_H

#include "stats/receive_statistics.h"
#include "stats/send_figures.h"

#include <string>

namespace rtp_probe {

class StatusLine {
 public:
  // Enabled only when `wanted` and standard output is a terminal.
  explicit StatusLine(bool wanted);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  void show(const std::string& text);
  // Removes the line, so that the report starts on a clean one.
  void clear();
  bool enabled() const { return mEnabled; }

 private:
  bool mEnabled;
  bool mShown = false;
};

std::string sendStatus(const SendResult& send);
std::string receiveStatus(const ReceiveSummary& receive);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_REPORT_STATUS_LINE_H
