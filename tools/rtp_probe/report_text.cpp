// The report for a person reading a terminal.

#include "probe_report.h"

#include <cstdarg>
#include <cstdio>
#include <ostream>
#include <string>

namespace rtp_probe {
namespace {

// printf-style formatting into a string, for aligned figures.
__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...) {
  char text[256];
  va_list args;
  va_start(args, pattern);
  vsnprintf(text, sizeof(text), pattern, args);
  va_end(args);
  return text;
}

unsigned long long u(uint64_t value) { return static_cast<unsigned long long>(value); }

void printSendSide(const ProbeReport& report, std::ostream& out) {
  const SendResult& send = *report.send;
  out << format("  sent          %llu packets, %llu bytes", u(send.sent), u(send.bytes));
  if (report.plan) {
    out << format(" (SSRC 0x%08x, first sequence %u)", report.plan->ssrc,
                  static_cast<unsigned>(report.plan->firstSequence));
  }
  out << '\n';
  if (send.failures > 0) {
    out << format("  send failures %llu (last errno %d)\n", u(send.failures), send.lastError);
  }
  out << format("  send rate     %.1f packets/s\n", send.packetsPerSecond);
}

void printLatency(const std::optional<LatencySummary>& latency, std::ostream& out) {
  if (!latency) {
    out << "  latency       unknown (no send times in the packets)\n";
    return;
  }
  out << format("  latency       p50 %.3f ms, p99 %.3f ms, max %.3f ms (one way)\n", latency->p50Ms,
                latency->p99Ms, latency->maxMs);
}

void printStream(const StreamReport& stream, std::ostream& out) {
  const StreamCounts& c = stream.counts;
  out << format(
      "  SSRC 0x%08x PT %u: received %llu of %llu, lost %llu, duplicated %llu, "
      "reordered %llu, wraps %llu, restarts %llu, jitter %.3f ms\n",
      stream.ssrc, static_cast<unsigned>(stream.payloadType), u(c.received), u(c.expected),
      u(c.lost), u(c.duplicated), u(c.reordered), u(c.wraps), u(c.restarts), c.jitterMs);
  out << format(
      "    clock %u Hz, jitter mean %.3f ms, max %.3f ms, longest gap %.3f ms, "
      "sequence jumps %llu\n",
      c.clockRate, c.jitterMeanMs, c.jitterMaxMs, c.maxGapMs, u(c.sequenceJumps));
}

// Datagrams that were not packets of a tracked stream, each kind only when
// there were any.
void printOtherDatagrams(const ReceiveSummary& receive, std::ostream& out) {
  const struct {
    uint64_t count;
    const char* what;
  } kinds[] = {
      {receive.rtcp, "RTCP on the RTP port"},
      {receive.empty, "empty"},
      {receive.truncated, "longer than the receive buffer (their tail lost)"},
      {receive.invalidTimestamps, "with a send time too far off to be a latency"},
      {receive.untrackedPackets, "of sources past the tracked streams"},
  };
  for (const auto& kind : kinds) {
    if (kind.count > 0) out << format("  datagrams     %llu %s\n", u(kind.count), kind.what);
  }
}

void printReceiveSide(const ReceiveSummary& receive, std::ostream& out) {
  out << format("  received      %llu packets", u(receive.received));
  if (receive.notRtp > 0)
    out << format(" (and %llu datagrams that were not RTP)", u(receive.notRtp));
  out << '\n';
  out << format("  lost          %llu\n", u(receive.lost));
  out << format("  duplicated    %llu\n", u(receive.duplicated));
  out << format("  reordered     %llu\n", u(receive.reordered));
  printOtherDatagrams(receive, out);
  out << format("  jitter        %.3f ms (RFC 3550 interarrival jitter)\n", receive.jitterMs);
  printLatency(receive.latency, out);
  out << format("  receive rate  %.1f packets/s, %.2f Mbit/s\n", receive.packetsPerSecond,
                receive.megabitsPerSecond);
  out << format("  streams       %zu\n", receive.streams.size());
  for (const StreamReport& stream : receive.streams) printStream(stream, out);
}

void printLibraryObject(const LibraryObjectReport& object, std::ostream& out) {
  out << format("  %-8s fd %d:", object.role.c_str(), object.fd);
  const SocketCounters& counters = object.counters;
  if (counters.dataUsage) {
    out << format(" sent %lld bytes, received %lld bytes",
                  static_cast<long long>(counters.dataUsage->sentBytes),
                  static_cast<long long>(counters.dataUsage->receivedBytes));
  } else {
    out << " no dataUsage line";
  }
  if (counters.lastStatistics) {
    const StatisticsLine& line = *counters.lastStatistics;
    out << format("; last statistics line: writeCount(%u) writeFail(%u) receiveCount(%u)",
                  line.writeCount, line.writeFail, line.receiveCount);
  }
  out << '\n';
}

}  // namespace

void printTextReport(const ProbeReport& report, std::ostream& out) {
  out << "rtp-probe report";
  if (!report.local.empty()) out << ", local " << report.local;
  if (!report.peer.empty()) out << ", peer " << report.peer;
  out << '\n';
  if (report.send) printSendSide(report, out);
  if (report.receive) printReceiveSide(*report.receive, out);
  if (report.typeOfService) {
    const TypeOfServiceReport& tos = *report.typeOfService;
    out << format("  type of service 0x%02x (DSCP %d) by %s on the %s socket\n", tos.value,
                  tos.value >> 2, tos.option.c_str(), tos.socketRole.c_str());
  }
  if (!report.library.empty()) out << "library counters (from its log):\n";
  for (const LibraryObjectReport& object : report.library) printLibraryObject(object, out);
  if (report.slotMismatches > 0) {
    out << format("  %llu datagrams with a sequence slot that differs from their header\n",
                  u(report.slotMismatches));
  }
  out << (exitStatusOf(report) == 0 ? "result: OK\n" : "result: FAILED\n");
}

}  // namespace rtp_probe
