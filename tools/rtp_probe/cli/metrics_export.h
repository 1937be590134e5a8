// SPDX-License-Identifier: Apache-2.0
// --metrics ADDR:PORT of a run: its figures served to Prometheus while it
// runs, taken from the run by a callback at most every 250 ms however often
// it is scraped (so that a flood of requests costs the receive thread
// nothing more), then the figures of its report, fixed, once it has ended.
// A run that takes calls adds their counts in the snapshot its callback
// returns (MetricsSnapshot::calls), and the streams of every call in it,
// those of ended calls added up as departed.
//
//   auto metrics = MetricsExport::start(*options.metrics, [&] { return snapshotOfTheRun(); },
//                                       &problem);
//   ...                                // the run
//   metrics->showFinal(snapshotOfTheReport);
//   metrics->lingerUntilScraped(options.metricsLingerSeconds, stop);
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_METRICS_EXPORT_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_METRICS_EXPORT_H

#include "report/metrics_text.h"
#include "session/endpoint.h"
#include "session/metrics_server.h"
#include "session/stop_signal.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace rtp_probe {

class MetricsExport {
 public:
  // Called on the server's threads, one at a time; it takes the run's locks.
  using Snapshot = std::function<MetricsSnapshot()>;

  // Serves GET /metrics on `where` and says so on standard error. Nothing,
  // with the reason in `problem`, when it cannot listen there.
  static std::unique_ptr<MetricsExport> start(const Endpoint& where, Snapshot live,
                                              std::string* problem);
  ~MetricsExport();
  MetricsExport(const MetricsExport&) = delete;
  MetricsExport& operator=(const MetricsExport&) = delete;

  // Every scrape from now on shows `final`, the figures of the report, and
  // the live callback is called no more.
  void showFinal(MetricsSnapshot final);
  // Keeps serving until a scrape has fetched the final figures, `seconds`
  // have passed, or a signal asks for the end.
  void lingerUntilScraped(double seconds, const StopSignal& stop);

  const Endpoint& local() const { return mServer->local(); }

 private:
  explicit MetricsExport(Snapshot live);
  std::string render();

  std::mutex mMutex;
  std::condition_variable mServedFinal;
  Snapshot mLive;
  std::optional<MetricsSnapshot> mFinal;
  bool mFinalServed = false;
  MetricsText mText;
  std::string mCached;
  int64_t mCachedAtNs = 0;
  bool mHaveCached = false;
  // Last, so that it stops calling render() before the rest goes.
  std::unique_ptr<MetricsServer> mServer;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_METRICS_EXPORT_H
