// SPDX-License-Identifier: Apache-2.0
// rtp-probe: carries an RTP stream through SocketWrapper objects and reports
// what happened to it. See docs/rtp-probe.md for the commands.

#include "cli/argument_parser.h"
#include "cli/library_log.h"
#include "cli/probe_options.h"
#include "cli/run_analyze.h"
#include "cli/run_call.h"
#include "cli/run_loopback.h"
#include "cli/run_receive.h"
#include "cli/run_send.h"
#include "cli/run_serve.h"
#include "cli/settings_from_options.h"
#include "report/exit_status.h"
#include "report/report_json.h"
#include "report/report_text.h"
#include "report/run_warnings.h"
#include "session/stop_signal.h"

#include <cutils/trace.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>

namespace {

// Never destroyed: its thread may still take a signal while the process exits.
rtp_probe::StopSignal& gStop = *new rtp_probe::StopSignal();

std::optional<rtp_probe::ProbeReport> run(const rtp_probe::RunEnvironment& environment) {
  switch (environment.options.mode) {
    case rtp_probe::ProbeMode::kSend:
      return rtp_probe::runSend(environment);
    case rtp_probe::ProbeMode::kReceive:
      return rtp_probe::runReceive(environment);
    case rtp_probe::ProbeMode::kAnalyze:
      return rtp_probe::runAnalyze(environment);
    case rtp_probe::ProbeMode::kLoopback:
    case rtp_probe::ProbeMode::kServe:
    case rtp_probe::ProbeMode::kCall:
      break;
  }
  return rtp_probe::runLoopback(environment);
}

rtp_probe::LibraryLogSettings libraryLogSettingsOf(const rtp_probe::ProbeOptions& options) {
  rtp_probe::LibraryLogSettings settings;
  settings.quiet = options.quiet;
  settings.verbose = options.verbose;
  settings.path = options.logPath;
  return settings;
}

// After the run, before the report: the library's lines still untold, and
// the warnings of the run itself.
void finishRun(rtp_probe::LibraryLog& libraryLog, std::optional<rtp_probe::ProbeReport>& report) {
  for (const std::string& line : libraryLog.finalLines()) std::cerr << line << '\n';
  if (!libraryLog.closeFile()) std::cerr << "rtp-probe: --log: a write failed\n";
  if (!report) return;
  report->libraryLog = libraryLog.figures();
  for (const std::string& warning : rtp_probe::runWarnings(*report)) {
    std::cerr << "rtp-probe: warning: " << warning << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  rtp_probe::ProbeOptions options;
  if (auto status = rtp_probe::parseProbeArguments(argc, argv, &options, std::cout, std::cerr)) {
    return *status;
  }
  std::string problem;
  const std::unique_ptr<rtp_probe::LibraryLog> libraryLog =
      rtp_probe::LibraryLog::install(libraryLogSettingsOf(options), &problem);
  if (!libraryLog) {
    std::cerr << "rtp-probe: " << problem << '\n';
    return 1;
  }
  if (!gStop.takeSignals()) std::cerr << "rtp-probe: Ctrl-C will end the run without a report\n";
  if (options.trace) {
    quorin_trace_set_enabled_tags(ATRACE_TAG_VIDEO);
    // Inside `ip netns exec` /sys is mounted anew, without the trace file
    // system: the markers would vanish without a word.
    if (const int error = quorin_trace_marker_error()) {
      std::cerr << "rtp-probe: warning: --trace: the trace marker file cannot be opened ("
                << strerror(error) << "); no marker is written\n";
    }
  }
  const rtp_probe::RunEnvironment environment{options, rtp_probe::socketSettingsOf(options), gStop,
                                              *libraryLog};
  // The two ends of a call report in a shape of their own.
  if (options.mode == rtp_probe::ProbeMode::kServe || options.mode == rtp_probe::ProbeMode::kCall) {
    const int status = options.mode == rtp_probe::ProbeMode::kServe
                           ? rtp_probe::runServe(environment)
                           : rtp_probe::runCall(environment);
    for (const std::string& line : libraryLog->finalLines()) std::cerr << line << '\n';
    if (!libraryLog->closeFile()) std::cerr << "rtp-probe: --log: a write failed\n";
    return status;
  }
  std::optional<rtp_probe::ProbeReport> report = run(environment);
  finishRun(*libraryLog, report);
  if (!report) {
    // A capture that cannot be read is bad input, like a bad command line.
    return options.mode == rtp_probe::ProbeMode::kAnalyze ? rtp_probe::kBadInputExitStatus : 1;
  }
  if (options.json) {
    // After interval lines the report is one more line, so that the output
    // reads as JSON Lines throughout.
    const int indent = options.intervalSeconds > 0 ? -1 : 2;
    rtp_probe::writeReportJson(*report, indent, std::cout);
    std::cout << std::endl;
  } else {
    rtp_probe::printTextReport(*report, std::cout);
  }
  // After the report of what was read before it.
  if (report->capture && !report->capture->damage.empty()) {
    std::cerr << rtp_probe::captureDamageLine(*report->capture) << std::endl;
  }
  return rtp_probe::exitStatusOf(*report);
}
