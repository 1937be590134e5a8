// SPDX-License-Identifier: Apache-2.0
#include "cli/periodic_lines.h"

#include "session/clock.h"

#include <iostream>
#include <utility>

namespace rtp_probe {
namespace {

constexpr int64_t kRefreshNs = 250000000;

}  // namespace

void addStatusJob(PeriodicJobs& jobs, StatusLine& line, std::function<std::string()> text) {
  if (!line.enabled()) return;
  jobs.add(monotonicNs() + kRefreshNs, [&line, text = std::move(text)](int64_t nowNs) {
    line.show(text());
    return nowNs + kRefreshNs;
  });
}

void addIntervalJob(PeriodicJobs& jobs, double intervalSeconds,
                    std::function<void(int64_t nowNs)> print) {
  if (intervalSeconds <= 0) return;
  const int64_t periodNs = static_cast<int64_t>(intervalSeconds * 1e9);
  const int64_t startNs = monotonicNs();
  // Due at fixed multiples of the period, so that a late line does not shift the rest.
  jobs.add(startNs + periodNs,
           [next = startNs + periodNs, periodNs, print = std::move(print)](int64_t nowNs) mutable {
             print(nowNs);
             while (next <= nowNs) next += periodNs;
             return next;
           });
}

void addLibraryLogJob(PeriodicJobs& jobs, StatusLine& line, LibraryLog& log) {
  // Due at once, for the lines of the run's set-up.
  jobs.add(monotonicNs(), [&line, &log](int64_t nowNs) {
    const std::vector<std::string> lines = log.dueLines();
    if (!lines.empty()) line.clear();
    for (const std::string& text : lines) std::cerr << text << '\n';
    return nowNs + kRefreshNs;
  });
}

bool wantsStatusLine(const ProbeOptions& options) { return !options.json && !options.verbose; }

}  // namespace rtp_probe
