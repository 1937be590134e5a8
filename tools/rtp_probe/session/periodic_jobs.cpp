// SPDX-License-Identifier: Apache-2.0
#include "session/periodic_jobs.h"

#include "session/clock.h"

#include <algorithm>
#include <chrono>

namespace rtp_probe {
namespace {

StopSignal::Clock::time_point monotonicTimePoint(int64_t ns) {
  return StopSignal::Clock::time_point(std::chrono::nanoseconds(ns));
}

}  // namespace

void PeriodicJobs::add(int64_t firstDueNs, Job job) {
  mEntries.push_back(Entry{firstDueNs, std::move(job)});
}

int64_t PeriodicJobs::nextDueNs() const {
  int64_t earliest = kNever;
  for (const Entry& entry : mEntries) earliest = std::min(earliest, entry.dueNs);
  return earliest;
}

void PeriodicJobs::runDue(int64_t nowNs) {
  for (Entry& entry : mEntries) {
    if (entry.dueNs <= nowNs) entry.dueNs = entry.job(nowNs);
  }
}

bool PeriodicJobs::sleepUntil(int64_t deadlineNs, const StopSignal& stop) {
  while (!stop.requested()) {
    const int64_t wake = std::min(deadlineNs, nextDueNs());
    if (wake == kNever) {
      stop.sleepFor(std::chrono::hours(1));
      continue;
    }
    // A deadline already past costs no wait: at high rates most of them are.
    int64_t now = monotonicNs();
    if (now < wake) {
      if (!stop.sleepUntil(monotonicTimePoint(wake))) return false;
      now = monotonicNs();
    }
    runDue(now);
    if (now >= deadlineNs) return true;
  }
  return false;
}

}  // namespace rtp_probe
