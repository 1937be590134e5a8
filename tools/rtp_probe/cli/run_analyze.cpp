// SPDX-License-Identifier: Apache-2.0
#include "cli/run_analyze.h"

#include "cli/settings_from_options.h"
#include "session/capture_analysis.h"
#include "session/capture_reader.h"
#include "session/packet_log.h"

#include <iostream>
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

}  // namespace

std::string captureDamageLine(const CaptureReport& capture) {
  return "rtp-probe: " + capture.file + ": " + capture.damage;
}

std::optional<ProbeReport> runAnalyze(const RunEnvironment& environment) {
  const ProbeOptions& options = environment.options;
  std::string problem;
  const std::unique_ptr<CaptureReader> reader = CaptureReader::open(options.capturePath, &problem);
  if (!reader) {
    std::cerr << "rtp-probe: " << problem << '\n';
    return std::nullopt;
  }
  CaptureAnalysis analysis(receiveSettingsOf(options), options.rtpPorts);
  std::unique_ptr<PacketLog> log;
  if (!options.csvPath.empty()) {
    log = PacketLog::create(options.csvPath, &problem);
    if (!log) {
      std::cerr << "rtp-probe: " << problem << '\n';
      return std::nullopt;
    }
    analysis.logPacketsTo(log.get());
  }
  ProbeReport report;
  report.mode = ProbeMode::kAnalyze;
  readAll(*reader, analysis, environment.stop, &report.interrupted);

  CaptureReport capture;
  capture.file = options.capturePath;
  capture.linkType = reader->linkTypeName();
  capture.figures = reader->figures();
  capture.figures.otherUdp = analysis.otherUdp();
  capture.figures.coalesced = analysis.coalesced();
  capture.damage = reader->damage();
  if (capture.figures.records == 0 && !capture.damage.empty()) {
    std::cerr << captureDamageLine(capture) << '\n';
    return std::nullopt;
  }
  report.capture = capture;
  report.receive = analysis.summary();
  report.receivedTos = analysis.receivedTos();
  report.rtcpEnabled = true;
  report.rtcp = analysis.rtcp();
  if (log && !log->close()) std::cerr << "rtp-probe: --csv: a write failed\n";
  return report;
}

}  // namespace rtp_probe
