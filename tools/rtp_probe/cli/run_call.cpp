// SPDX-License-Identifier: Apache-2.0
#include "cli/run_call.h"

#include "cli/periodic_lines.h"
#include "cli/settings_from_options.h"
#include "report/call_report.h"
#include "report/exit_status.h"
#include "report/interval_lines.h"
#include "report/status_line.h"
#include "session/call_client.h"
#include "session/clock.h"
#include "session/packet_log.h"

#include <iostream>
#include <memory>

namespace rtp_probe {
namespace {

CallRequest requestOf(const RunEnvironment& environment) {
  const ProbeOptions& options = environment.options;
  CallRequest request;
  request.server = *options.peer;
  request.local = options.local;
  request.profile = callProfileNamed(options.profile).value_or(CallProfileKind::kPcmu);
  request.direction = callDirectionNamed(options.direction).value_or(CallDirection::kBoth);
  request.durationSeconds = options.durationSeconds;
  request.videoMbps = options.bitrateMbps;
  request.socket = environment.socketSettings;
  request.receive = callReceiveSettingsOf(options);
  return request;
}

}  // namespace

int runCall(const RunEnvironment& environment) {
  const ProbeOptions& options = environment.options;
  std::optional<CallKey> key;
  std::string problem = callKeyOf(options, &key);
  if (!problem.empty()) {
    std::cerr << "rtp-probe: " << problem << '\n';
    return kBadInputExitStatus;
  }
  CallRequest request = requestOf(environment);
  std::unique_ptr<PacketLog> log;
  if (!options.csvPath.empty()) {
    log = PacketLog::create(options.csvPath, &problem);
    if (!log) {
      std::cerr << "rtp-probe: " << problem << '\n';
      return 1;
    }
    request.log = log.get();
  }
  CallClient client(request, std::move(key));
  StatusLine status(wantsStatusLine(options));
  IntervalLines lines(options.json, std::cout, status, monotonicNs());
  const CallClient::JobsHook hook = [&](PeriodicJobs& jobs, CallClient& call) {
    addLibraryLogJob(jobs, status, environment.libraryLog);
    addStatusJob(jobs, status, [&call] {
      return sendStatus(call.sentNow()) + ", " + receiveStatus(call.downstreamNow());
    });
    addIntervalJob(jobs, options.intervalSeconds, [&lines, &call](int64_t nowNs) {
      lines.printReceive(call.downstreamInterval(), nowNs);
    });
  };
  CallReport report;
  report.server = options.serverText;
  report.request = request;
  report.outcome = client.run(environment.stop, hook);
  status.clear();
  if (log && !log->close()) std::cerr << "rtp-probe: --csv: a write failed\n";
  if (report.outcome.result == CallResult::kSetUpFailed) return 1;
  const std::string failure = callFailureLine(report);
  if (!failure.empty()) std::cerr << "rtp-probe: " << failure << std::endl;
  if (report.outcome.result == CallResult::kNoAnswer ||
      report.outcome.result == CallResult::kRefused) {
    return 1;
  }
  if (options.json) {
    const int indent = options.intervalSeconds > 0 ? -1 : 2;
    std::cout << callReportToJson(report).dump(indent) << std::endl;
  } else {
    printCallReport(report, std::cout);
  }
  return callExitStatus(report);
}

}  // namespace rtp_probe
