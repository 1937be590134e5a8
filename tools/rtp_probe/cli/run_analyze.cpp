// SPDX-License-Identifier: Apache-2.0
#include "cli/run_analyze.h"

#include "cli/settings_from_options.h"
#include "session/capture_analysis.h"
#include "session/capture_reader.h"
#include "session/packet_log.h"

#include <iostream>
#include <map>
#include <memory>

namespace rtp_probe {
namespace {

// How often a long capture looks for Ctrl-C, in datagrams: often enough to
// stop at once, seldom enough to cost nothing.
constexpr uint64_t kDatagramsBetweenStopChecks = 4096;

void readAll(CaptureReader& reader, CaptureAnalysis& analysis, const StopSignal& stop,
             bool* interrupted) {
  uint64_t datagrams = 0;
  while (const std::optional<CapturedDatagram> captured = reader.next()) {
    analysis.take(*captured);
    if (++datagrams % kDatagramsBetweenStopChecks == 0 && stop.requested()) {
      *interrupted = true;
      return;
    }
  }
}

struct Reading {
  std::unique_ptr<CaptureReader> reader;
  std::unique_ptr<CaptureAnalysis> analysis;
  bool interrupted = false;
};

// The capture read once through, with the clocks `inferred` by SSRC, its
// packets logged to `log` unless null; nothing when it cannot be opened.
std::optional<Reading> readCapture(const RunEnvironment& environment,
                                   std::map<uint32_t, uint32_t> inferred, PacketLog* log) {
  const ProbeOptions& options = environment.options;
  std::string problem;
  Reading reading;
  reading.reader = CaptureReader::open(options.capturePath, &problem);
  if (!reading.reader) {
    std::cerr << "rtp-probe: " << problem << '\n';
    return std::nullopt;
  }
  reading.analysis = std::make_unique<CaptureAnalysis>(receiveSettingsOf(options), options.rtpPorts,
                                                       std::move(inferred));
  if (log != nullptr) reading.analysis->logPacketsTo(log);
  readAll(*reading.reader, *reading.analysis, environment.stop, &reading.interrupted);
  return reading;
}

// The streams whose clock nobody gave (no SDP, no --clock-rate, no static
// type) and whose timestamps run at one of the usual rates but the one they
// were counted at, by SSRC.
std::map<uint32_t, uint32_t> clocksToInfer(const ReceiveSummary& summary) {
  std::map<uint32_t, uint32_t> clocks;
  for (const StreamReport& stream : summary.streams) {
    if (stream.codec.clockSource != ClockSource::kDefault) continue;
    const std::optional<double> measured = stream.quality.clock.measuredHz;
    if (!measured) continue;
    const std::optional<uint32_t> rate = snapClockRate(*measured);
    if (rate && *rate != stream.counts.clockRate) clocks[stream.ssrc] = *rate;
  }
  return clocks;
}

// A stream whose timestamps ran at the clock it was counted at needed no
// second reading: its clock is inferred all the same.
void markInferredClocks(ReceiveSummary* summary) {
  for (StreamReport& stream : summary->streams) {
    if (stream.codec.clockSource != ClockSource::kDefault) continue;
    const std::optional<double> measured = stream.quality.clock.measuredHz;
    const std::optional<uint32_t> rate = measured ? snapClockRate(*measured) : std::nullopt;
    if (rate && *rate == stream.counts.clockRate) stream.codec.clockSource = ClockSource::kInferred;
  }
}

}  // namespace

std::string captureDamageLine(const CaptureReport& capture) {
  return "rtp-probe: " + capture.file + ": " + capture.damage;
}

std::optional<ProbeReport> runAnalyze(const RunEnvironment& environment) {
  const ProbeOptions& options = environment.options;
  std::string problem;
  std::unique_ptr<PacketLog> log;
  if (!options.csvPath.empty()) {
    log = PacketLog::create(options.csvPath, &problem);
    if (!log) {
      std::cerr << "rtp-probe: " << problem << '\n';
      return std::nullopt;
    }
  }
  // A stream's clock is needed from its first packet on, but its timestamps
  // tell it only over seconds: the capture is read again with the clocks the
  // first reading inferred, and the packet log is written by the last.
  std::optional<Reading> reading = readCapture(environment, {}, nullptr);
  if (!reading) return std::nullopt;
  std::map<uint32_t, uint32_t> inferred = clocksToInfer(reading->analysis->summary());
  if (!reading->interrupted && (log || !inferred.empty())) {
    reading = readCapture(environment, std::move(inferred), log.get());
    if (!reading) return std::nullopt;
  }
  const CaptureReader& reader = *reading->reader;
  const CaptureAnalysis& analysis = *reading->analysis;
  ProbeReport report;
  report.mode = ProbeMode::kAnalyze;
  report.interrupted = reading->interrupted;

  CaptureReport capture;
  capture.file = options.capturePath;
  capture.linkType = reader.linkTypeName();
  capture.figures = reader.figures();
  capture.figures.otherUdp = analysis.otherUdp();
  capture.figures.coalesced = analysis.coalesced();
  capture.damage = reader.damage();
  capture.sipMessages = analysis.sip().messages;
  capture.sdpSessions = analysis.sip().sdpSessions;
  capture.sipMalformed = analysis.sip().malformed;
  if (capture.figures.records == 0 && !capture.damage.empty()) {
    std::cerr << captureDamageLine(capture) << '\n';
    return std::nullopt;
  }
  report.capture = capture;
  report.receive = analysis.summary();
  markInferredClocks(&*report.receive);
  report.receivedTos = analysis.receivedTos();
  report.rtcpEnabled = true;
  report.rtcp = analysis.rtcp();
  if (log && !log->close()) std::cerr << "rtp-probe: --csv: a write failed\n";
  return report;
}

}  // namespace rtp_probe
