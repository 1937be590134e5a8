// SPDX-License-Identifier: Apache-2.0
// What `serve --metrics` shows: the streams of the calls in progress as the
// server's receivers hear them, those of ended calls summed under
// ssrc="other" (so that each family still adds up to everything the server
// received), and the calls themselves: rtp_probe_calls_active, and
// rtp_probe_calls_total by result, "ok" for each call taken, "refused" for
// each refused, "auth_failed" for each control message that failed the
// key's checks. Synchronised: calls end on their own threads while scrapes
// come on the server's.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_SERVE_METRICS_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_SERVE_METRICS_H

#include "report/metrics_text.h"
#include "session/call_server.h"
#include "stats/playout_lateness.h"

#include <cstdint>
#include <mutex>
#include <set>

namespace rtp_probe {

class ServeMetrics {
 public:
  explicit ServeMetrics(const PlayoutDelays& delays) : mDelays(delays) {}

  // A call was taken, on the server's listening thread.
  void callAdmitted();
  // A call has ended with these figures, on its own thread.
  void callEnded(const ServedCall& call);

  // The snapshot of `counts`, taken from the server just before. A call
  // that has ended but is still among the active ones counts once, as ended.
  MetricsSnapshot snapshotOf(const ServeCounters& counts);

 private:
  const PlayoutDelays mDelays;
  std::mutex mMutex;
  uint64_t mAdmitted = 0;
  StreamMetrics mEnded;  // The streams of every ended call, added up.
  // Ended calls the server may still show as active; pruned as it stops.
  std::set<uint64_t> mJustEnded;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_SERVE_METRICS_H
