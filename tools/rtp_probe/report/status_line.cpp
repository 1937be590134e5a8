// SPDX-License-Identifier: Apache-2.0
#include "report/status_line.h"

#include <unistd.h>

#include <cstdio>

namespace rtp_probe {

StatusLine::StatusLine(bool wanted) : mEnabled(wanted && isatty(STDOUT_FILENO) == 1) {}

StatusLine::~StatusLine() { clear(); }

void StatusLine::show(const std::string& text) {
  if (!mEnabled) return;
  // Carriage return, the text, then erase whatever a longer line left.
  fprintf(stdout, "\r%s\033[K", text.c_str());
  fflush(stdout);
  mShown = true;
}

void StatusLine::clear() {
  if (!mShown) return;
  fprintf(stdout, "\r\033[K");
  fflush(stdout);
  mShown = false;
}

std::string sendStatus(const SendResult& send) {
  char text[128];
  snprintf(text, sizeof(text), "sent %llu, failed %llu", static_cast<unsigned long long>(send.sent),
           static_cast<unsigned long long>(send.failures));
  return text;
}

std::string receiveStatus(const ReceiveSummary& receive) {
  char text[160];
  snprintf(text, sizeof(text), "received %llu, %.0f packets/s, lost so far %llu",
           static_cast<unsigned long long>(receive.received), receive.packetsPerSecond,
           static_cast<unsigned long long>(receive.lost));
  return text;
}

}  // namespace rtp_probe
