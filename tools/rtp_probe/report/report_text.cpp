// SPDX-License-Identifier: Apache-2.0
#include "report/report_text.h"

#include "report/exit_status.h"
#include "report/run_warnings.h"
#include "report/verdict.h"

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
  if (send.droppedByLibrary > 0) {
    out << format(
        "  not sent      %llu packets the library took but dropped: its socket is in the "
        "error state a failed connect leaves (see its log)\n",
        u(send.droppedByLibrary));
  }
  out << format("  send rate     %.1f packets/s", send.packetsPerSecond);
  const std::optional<double> ratio = rateAchievedRatio(report);
  if (ratio && *ratio < kLowRateRatio) {
    out << format(" (%.1f%% of the %.10g asked)", *ratio * 100, send.packetsPerSecond / *ratio);
  }
  out << '\n';
}

void printLatency(const std::optional<LatencySummary>& latency, std::ostream& out) {
  if (!latency) {
    out << "  latency       unknown (no send times in the packets)\n";
    return;
  }
  out << format(
      "  latency       p50 %.3f ms, p99 %.3f ms, max %.3f ms (one way: needs the sender's and "
      "receiver's clocks synchronised)\n",
      latency->p50Ms, latency->p99Ms, latency->maxMs);
}

void printLossPatterns(const LossPatternFigures& loss, std::ostream& out) {
  if (loss.lost == 0) return;
  out << format("    lost in %llu runs (longest %llu); %llu bursts, density %.3f, mean %.1f ms; ",
                u(loss.lossBursts), u(loss.maxLossBurst), u(loss.bursts), loss.burstDensity,
                loss.burstDurationMs);
  out << format("gaps density %.4f, mean %.1f ms (Gmin 16)\n", loss.gapDensity, loss.gapDurationMs);
}

void printFrames(const FrameFigures& frames, std::ostream& out) {
  if (!frames.framed) return;
  out << format("    frames %llu, %llu incomplete, %.2f packets each", u(frames.received),
                u(frames.incomplete), frames.packetsMean);
  if (frames.spanMs) {
    out << format(", spanning p50 %.3f ms, p99 %.3f ms, max %.3f ms", frames.spanMs->p50Ms,
                  frames.spanMs->p99Ms, frames.spanMs->maxMs);
  }
  out << '\n';
}

void printLateness(const LatenessFigures& lateness, std::ostream& out) {
  if (lateness.packets == 0 || lateness.delays.count == 0) return;
  out << "    late at playout";
  for (size_t i = 0; i < lateness.delays.count; ++i) {
    out << format(
        "%s %u ms %.2f%%", i == 0 ? "" : ",", lateness.delays.ms[i],
        100.0 * static_cast<double>(lateness.late[i]) / static_cast<double>(lateness.packets));
  }
  out << '\n';
}

void printQuality(const QualityFigures& quality, std::ostream& out) {
  printLossPatterns(quality.loss, out);
  printFrames(quality.frames, out);
  printLateness(quality.lateness, out);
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
  if (c.outages > 0) {
    out << format("    outages %llu, the longest %.3f ms\n", u(c.outages), c.longestOutageMs);
  }
  const ClockDriftFigures& clock = stream.quality.clock;
  if (clock.measuredHz) {
    out << format("    sender's clock %.1f Hz measured (%s), drift %.1f ms, max skew %.1f ms\n",
                  *clock.measuredHz, clockSourceName(stream.codec.clockSource),
                  clock.driftMs.value_or(0), clock.maxSkewMs);
  }
  printQuality(stream.quality, out);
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
      {receive.untrackedPackets,
       "of sources that were no stream (not valid, or no place among the tracked streams)"},
      {receive.foreignPackets,
       "with a tracked SSRC from another address (a collision or a loop), not in its figures"},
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
  out << format("  lost          %llu", u(receive.lost));
  if (receive.lostAtEnds > 0) {
    out << format(
        " (%llu before the first or after the last that arrived, from the sender's count)",
        u(receive.lostAtEnds));
  }
  out << '\n';
  if (receive.outages > 0) {
    out << format(
        "  outages       %llu, the longest %.3f ms (holes of 3,000 packets or more, in lost)\n",
        u(receive.outages), receive.longestOutageMs);
  }
  out << format("  duplicated    %llu\n", u(receive.duplicated));
  out << format("  reordered     %llu\n", u(receive.reordered));
  printOtherDatagrams(receive, out);
  out << format(
      "  jitter        %.3f ms (RFC 3550 interarrival jitter, at the end), "
      "mean %.3f ms, max %.3f ms\n",
      receive.jitterMs, receive.jitterMeanMs, receive.jitterMaxMs);
  printLatency(receive.latency, out);
  out << format("  receive rate  %.1f packets/s, %.2f Mbit/s\n", receive.packetsPerSecond,
                receive.megabitsPerSecond);
  out << format("  streams       %zu\n", receive.streams.size());
  if (receive.untrackedSources > 0) {
    out << format("  untracked     about %llu sources\n", u(receive.untrackedSources));
  }
  if (receive.evictedStreams > 0) {
    out << format(
        "  evicted       %llu streams silent for more than 5 s, or carrying far less than a "
        "source without a place, gave theirs up (their figures are in the totals)\n",
        u(receive.evictedStreams));
  }
  if (receive.movedStreams > 0) {
    out << format("  moved         %llu streams came from a new address after a silence\n",
                  u(receive.movedStreams));
  }
  for (const StreamReport& stream : receive.streams) printStream(stream, out);
}

void printCapture(const CaptureReport& capture, std::ostream& out) {
  const CaptureFigures& f = capture.figures;
  out << format("  capture       %llu records, %llu UDP datagrams", u(f.records),
                u(f.udpDatagrams));
  if (f.otherUdp > 0) out << format(" (%llu outside the ports asked for)", u(f.otherUdp));
  out << '\n';
  const struct {
    uint64_t count;
    const char* what;
  } kinds[] = {
      {f.coalesced, "of RTP packets coalesced by their sender, taken apart"},
      {f.notUdp, "not UDP"},
      {f.fragments, "UDP fragments (not reassembled)"},
      {f.truncated, "cut short by the snap length"},
      {f.malformed, "with headers that do not fit the frame"},
  };
  for (const auto& kind : kinds) {
    if (kind.count > 0) out << format("  records       %llu %s\n", u(kind.count), kind.what);
  }
  if (capture.sipMessages > 0) {
    out << format("  SIP           %llu messages, %llu with SDP read", u(capture.sipMessages),
                  u(capture.sdpSessions));
    if (capture.sipMalformed > 0) {
      out << format(", %llu malformed (skipped)", u(capture.sipMalformed));
    }
    out << '\n';
  }
  if (!capture.damage.empty()) out << "  damaged at    " << capture.damage << '\n';
}

void printLibraryObject(const LibraryObjectReport& object, std::ostream& out) {
  out << format("  %-8s fd %d:", object.role.c_str(), object.fd);
  if (!object.stats) {
    out << " no figures\n";
    return;
  }
  const Sock_stats& stats = *object.stats;
  out << format(" sent %llu datagrams (%llu bytes), %llu failed", u(stats.sent_datagrams),
                u(stats.sent_bytes), u(stats.send_failures));
  if (stats.last_send_error != 0) out << format(" (last errno %d)", stats.last_send_error);
  out << format("; received %llu datagrams (%llu bytes), %llu truncated",
                u(stats.received_datagrams), u(stats.received_bytes), u(stats.truncated_datagrams));
  if (stats.kernel_drops >= 0)
    out << format(", %lld dropped by the system", static_cast<long long>(stats.kernel_drops));
  out << '\n';
  if (stats.receive_calls == 0 && stats.receive_failures == 0) return;
  out << format("           %llu receive calls, %llu coalesced, %llu failed",
                u(stats.receive_calls), u(stats.coalesced_reads), u(stats.receive_failures));
  if (stats.last_receive_error != 0) out << format(" (last errno %d)", stats.last_receive_error);
  if (stats.control_truncated != 0) {
    out << format(", %llu with control data cut", u(stats.control_truncated));
  }
  out << '\n';
}

void printLibraryLog(const LibraryLogFigures& log, std::ostream& out) {
  if (log.warnings == 0 && log.errors == 0) return;
  out << format("  log           %llu warnings, %llu errors", u(log.warnings), u(log.errors));
  if (!log.lastError.empty()) out << "; the last: " << log.lastError;
  out << '\n';
}

void printReceivedTos(const ReceivedTos& tos, std::ostream& out) {
  out << "  received TOS ";
  bool any = false;
  for (unsigned byte = 0; byte < 256; ++byte) {
    const uint64_t count = tos.countOf(static_cast<uint8_t>(byte));
    if (count == 0) continue;
    out << format("%s0x%02x (DSCP %u, ECN %u) x %llu", any ? ", " : "", byte, byte >> 2, byte & 3,
                  u(count));
    any = true;
  }
  out << (any ? "\n" : "unknown\n");
}

void printRtcp(const ProbeReport& report, std::ostream& out) {
  const RtcpSummary& rtcp = report.rtcp;
  if (!report.rtcpEnabled) return;
  const bool sending = report.mode == ProbeMode::kSend;
  if (report.mode == ProbeMode::kAnalyze) {
    out << format(
        "  RTCP          %llu sender reports, %llu receiver reports, %llu BYE in the capture\n",
        u(rtcp.senderReports), u(rtcp.receiverReports), u(rtcp.byes));
    return;
  }
  out << format("  RTCP          %llu sender reports %s, %llu receiver reports %s\n",
                u(rtcp.senderReports), sending ? "sent" : "received", u(rtcp.receiverReports),
                sending ? "received" : "sent");
  if (rtcp.rttMs) {
    out << format("  round trip    %.3f ms (mean of %llu, min %.3f, max %.3f; from RTCP)\n",
                  *rtcp.rttMs, u(rtcp.rttSamples), rtcp.rttMinMs.value_or(0),
                  rtcp.rttMaxMs.value_or(0));
  }
  if (rtcp.remoteLost) {
    out << format("  far end       lost %lld, jitter %.3f ms (its latest report)\n",
                  static_cast<long long>(*rtcp.remoteLost), rtcp.remoteJitterMs.value_or(0));
    if (rtcp.remoteLostPastHighest.value_or(0) > 0) {
      out << format("  far end       %u of them sent after the highest it saw\n",
                    *rtcp.remoteLostPastHighest);
    }
    if (rtcp.remoteUnconfirmed.value_or(0) > 0) {
      out << format(
          "  far end       %llu packets unconfirmed: sent after its latest report, whose "
          "BYE it did not answer\n",
          u(*rtcp.remoteUnconfirmed));
    }
  } else if (sending) {
    out << "  far end       unknown: no receiver report about the stream came back\n";
  }
  if (rtcp.remoteVoip) {
    const XrVoipMetrics& v = *rtcp.remoteVoip;
    out << "  far end XR    ";
    if (v.mosCq != kXrUnknown) {
      out << format("MOS-CQ %.1f, MOS-LQ %.1f, R %u; ", v.mosCq / 10.0, v.mosLq / 10.0,
                    static_cast<unsigned>(v.rFactor));
    }
    out << format("%.1f%% lost, %.1f%% discarded, jitter buffer %u ms\n", v.lossRate / 2.56,
                  v.discardRate / 2.56, static_cast<unsigned>(v.jitterBufferNominalMs));
  }
  if (rtcp.xrSkipped > 0) {
    out << format("  RTCP XR       %llu blocks or packets skipped unread (unknown, bad length)\n",
                  u(rtcp.xrSkipped));
  }
  if (rtcp.ignoredReports > 0) {
    out << format("  RTCP          %llu reports ignored: not from a sender of RTP heard here\n",
                  u(rtcp.ignoredReports));
  }
}

}  // namespace

void printTextReport(const ProbeReport& report, std::ostream& out) {
  out << "rtp-probe report";
  if (!report.local.empty()) out << ", local " << report.local;
  if (!report.peer.empty()) out << ", peer " << report.peer;
  if (report.capture) {
    out << ", capture " << report.capture->file << " (link type " << report.capture->linkType
        << ")";
  }
  out << '\n';
  if (report.receive) {
    for (const StreamReport& stream : report.receive->streams) {
      out << "  " << verdictLine(verdictFiguresOf(stream)) << '\n';
      const std::string voice = voiceQualityLine(stream.voice, stream.counts.lost);
      if (!voice.empty()) out << "    " << voice << '\n';
    }
  }
  if (report.send) printSendSide(report, out);
  if (report.receive) printReceiveSide(*report.receive, out);
  if (report.capture) printCapture(*report.capture, out);
  if (report.typeOfService) {
    const TypeOfServiceReport& tos = *report.typeOfService;
    out << format("  type of service 0x%02x (DSCP %d", tos.value, tos.value >> 2);
    if ((tos.value & 3) != 0) out << format(", ECN %d", tos.value & 3);
    out << format(") by %s on the %s socket\n", tos.option.c_str(), tos.socketRole.c_str());
  }
  printRtcp(report, out);
  if (report.receivedTos) printReceivedTos(*report.receivedTos, out);
  if (report.kernelDrops > 0) {
    out << format("  kernel drops  %lld (the receiving socket's buffer was full)\n",
                  static_cast<long long>(report.kernelDrops));
  }
  if (const std::optional<double> perCall = datagramsPerReceiveCall(report)) {
    out << format("  reads         %.2f datagrams per receive call\n", *perCall);
  }
  if (!report.library.empty()) out << "library figures (getStats):\n";
  for (const LibraryObjectReport& object : report.library) printLibraryObject(object, out);
  printLibraryLog(report.libraryLog, out);
  if (report.slotMismatches > 0) {
    out << format("  %llu datagrams with a sequence slot that differs from their header\n",
                  u(report.slotMismatches));
  }
  if (report.interrupted) out << "  stopped early by a signal\n";
  out << (exitStatusOf(report) == 0 ? "result: OK\n" : "result: FAILED\n");
}

}  // namespace rtp_probe
