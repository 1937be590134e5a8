// SPDX-License-Identifier: Apache-2.0
#include "cli/run_serve.h"

#include "cli/metrics_export.h"
#include "cli/serve_metrics.h"
#include "cli/settings_from_options.h"
#include "report/call_report.h"
#include "report/exit_status.h"
#include "session/call_server.h"

#include <iostream>
#include <memory>
#include <mutex>

namespace rtp_probe {
namespace {

// Runs a call server until it is told to stop and turns the outcome into an exit status. The
// options become the server's settings and key, and the server reports back through two callbacks,
// one for an admitted call and one for an ended call, which update the metrics and print a line
// under a shared lock. The order of the locals matters: the lock and the metrics object are
// declared before the server that uses them, and the export after it, so that each goes before
// what it reads.
ServeSettings serveSettingsOf(const RunEnvironment& environment) {
  const ProbeOptions& options = environment.options;
  ServeSettings settings;
  settings.local = *options.local;
  settings.maxCalls = options.maxCalls;
  settings.maxRateMbps = options.maxRateMbps;
  settings.socket = environment.socketSettings;
  settings.receive = callReceiveSettingsOf(options);
  return settings;
}

}  // namespace

int runServe(const RunEnvironment& environment) {
  const ProbeOptions& options = environment.options;
  std::optional<CallKey> key;
  std::string problem = callKeyOf(options, &key);
  // An empty problem covers both a key that was read and no key asked for; keyed below tells the
  // two apart.
  if (!problem.empty()) {
    std::cerr << "rtp-probe: " << problem << '\n';
    return kBadInputExitStatus;
  }
  // Noted now, because the key is moved into the server before the warning needs to know.
  const bool keyed = key.has_value();
  // Lines of calls that end at once on their threads stay whole.
  std::mutex printing;
  const bool json = options.json;
  // Outlives the server, whose calls tell it of their ends until it is gone.
  ServeMetrics calls(receiveSettingsOf(options).playoutDelays);
  CallServer server(
      serveSettingsOf(environment), std::move(key), upstreamFiguresText,
      [&printing, &calls](const ServedCall& call) {
        // The metrics take and release their own lock before the printing lock is taken, here and
        // in the other callback, so the two are never held together.
        calls.callAdmitted();
        std::lock_guard<std::mutex> lock(printing);
        std::cerr << "rtp-probe: " << admittedCallLine(call) << std::endl;
      },
      [&printing, &calls, json](const ServedCall& call) {
        calls.callEnded(call);
        std::lock_guard<std::mutex> lock(printing);
        if (json) {
          std::cout << servedCallToJson(call).dump() << std::endl;
        } else {
          std::cerr << "rtp-probe: " << servedCallLine(call) << std::endl;
        }
      });
  if (!server.open(&problem)) {
    std::cerr << "rtp-probe: " << problem << '\n';
    return 1;
  }
  if (!keyed) {
    std::cerr << "rtp-probe: warning: no --key-file: anyone who can reach "
              << formatEndpoint(server.local()) << " can place calls" << std::endl;
  }
  std::cerr << "rtp-probe: serving calls on " << formatEndpoint(server.local()) << " (at most "
            << options.maxCalls << " calls, " << options.maxRateMbps << " Mbit/s)" << std::endl;
  // Stopped before the server goes: its scrapes read the server.
  std::unique_ptr<MetricsExport> metrics;
  if (options.metrics) {
    // Each snapshot asks the server for fresh counters and hands them to snapshotOf, which sets
    // them against the calls that have ended.
    metrics = MetricsExport::start(
        *options.metrics, [&server, &calls] { return calls.snapshotOf(server.counters()); },
        &problem);
    if (!metrics) {
      std::cerr << "rtp-probe: " << problem << '\n';
      return 1;
    }
  }
  server.run(environment.stop);
  metrics.reset();
  const ServeCounters counts = server.counters();
  std::cerr << "rtp-probe: " << counts.callsOk << " calls ok, " << counts.callsEndedOtherwise
            << " ended otherwise, " << counts.callsRefused << " refused, " << counts.authFailed
            << " messages failed the key's checks" << std::endl;
  // A server that ran is a success, however its calls ended; those results are in the lines and
  // counts.
  return 0;
}

}  // namespace rtp_probe
