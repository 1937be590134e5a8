// SPDX-License-Identifier: Apache-2.0
#include "cli/serve_metrics.h"

#include <utility>

namespace rtp_probe {

// Keeps running totals of calls from their admission and their end, and merges them with the
// server's counters into one snapshot. One mutex guards the totals, as the callbacks and the
// scrapes come from different threads. An ended call's id is remembered until the server stops
// listing the call, so its streams are not added twice.
void ServeMetrics::callAdmitted() {
  std::lock_guard<std::mutex> lock(mMutex);
  ++mAdmitted;
}

void ServeMetrics::callEnded(const ServedCall& call) {
  std::lock_guard<std::mutex> lock(mMutex);
  addDepartedReceiver(call.upstream, &mEnded);
  mJustEnded.insert(call.callId);
}

MetricsSnapshot ServeMetrics::snapshotOf(const ServeCounters& counts) {
  MetricsSnapshot snapshot;
  snapshot.delays = mDelays;
  std::set<uint64_t> stillShown;
  CallCounts calls;
  std::lock_guard<std::mutex> lock(mMutex);
  for (const ServedCall& call : counts.active) {
    if (mJustEnded.count(call.callId) > 0) {
      stillShown.insert(call.callId);
      continue;
    }
    ++calls.active;
    addReceiverStreams(call.upstream, &snapshot);
  }
  // A call the server no longer shows never comes back.
  mJustEnded = std::move(stillShown);
  // Holds what addReceiverStreams put under departed for calls still active, as the next line
  // overwrites it with the ended calls' sum. With 100 packets received in ended calls and 5 here,
  // the snapshot shows 105.
  const StreamMetrics evicted = snapshot.departed;
  snapshot.departed = mEnded;
  snapshot.departed.received += evicted.received;
  snapshot.departed.lost += evicted.lost;
  snapshot.departed.duplicated += evicted.duplicated;
  snapshot.departed.reordered += evicted.reordered;
  for (size_t i = 0; i < evicted.late.size(); ++i) snapshot.departed.late[i] += evicted.late[i];
  calls.ok = mAdmitted;
  calls.refused = counts.callsRefused;
  calls.authFailed = counts.authFailed;
  snapshot.calls = calls;
  return snapshot;
}

}  // namespace rtp_probe
