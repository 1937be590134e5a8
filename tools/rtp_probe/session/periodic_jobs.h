// SPDX-License-Identifier: Apache-2.0
// What a run does now and then beside its packets: the status line, interval
// lines, RTCP reports. Each job says when it is next due; the run's one thread
// sleeps until the earliest of them or its next packet, whichever comes first,
// so that a slow stream still reports on time. Not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_PERIODIC_JOBS_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_PERIODIC_JOBS_H

#include "session/stop_signal.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace rtp_probe {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

class PeriodicJobs {
 public:
  // Runs at `nowNs` (monotonic) and returns when it is next due; kNever ends it.
  using Job = std::function<int64_t(int64_t nowNs)>;

  void add(int64_t firstDueNs, Job job);

  int64_t nextDueNs() const;
  void runDue(int64_t nowNs);

  // Sleeps until `deadlineNs`, running the jobs that fall due before it.
  // Returns false as soon as `stop` is requested.
  bool sleepUntil(int64_t deadlineNs, const StopSignal& stop);

 private:
  struct Entry {
    int64_t dueNs;
    Job job;
  };
  std::vector<Entry> mEntries;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_PERIODIC_JOBS_H
