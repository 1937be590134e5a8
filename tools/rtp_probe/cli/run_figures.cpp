// SPDX-License-Identifier: Apache-2.0
#include "cli/run_figures.h"

#include "session/probe_socket.h"

#include <sys/socket.h>

#include <algorithm>

namespace rtp_probe {

LibraryObjectReport libraryReport(const char* role, SocketWrapper& wrapper, int fd) {
  LibraryObjectReport report;
  report.role = role;
  report.fd = fd;
  Sock_stats stats = {};
  stats.size = sizeof(stats);
  if (wrapper.getStats(&stats) == 0) report.stats = stats;
  return report;
}

void countDroppedSends(const LibraryObjectReport& sender, uint64_t otherSends, uint32_t packetSize,
                       SendResult* send) {
  if (!sender.stats) return;
  const uint64_t left = sender.stats->sent_datagrams;
  const uint64_t taken = send->sent + otherSends;
  if (left >= taken) return;
  const uint64_t dropped = std::min(send->sent, taken - left);
  send->droppedByLibrary = dropped;
  send->sent -= dropped;
  send->bytes -= std::min(send->bytes, dropped * packetSize);
  if (send->sent == 0) send->packetsPerSecond = 0;
}

std::optional<TypeOfServiceReport> readTypeOfService(int fd, int family, const char* role) {
  const std::optional<int> value = typeOfServiceOf(fd, family);
  if (!value) return std::nullopt;
  TypeOfServiceReport report;
  report.socketRole = role;
  report.option = family == AF_INET6 ? "IPV6_TCLASS" : "IP_TOS";
  report.value = *value;
  return report;
}

}  // namespace rtp_probe
