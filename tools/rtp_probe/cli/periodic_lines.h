// SPDX-License-Identifier: Apache-2.0
// The run's jobs that print while it goes on: the status line a few times a
// second, the interval lines every --interval seconds, and the library's
// warnings and errors as they come due.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_PERIODIC_LINES_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_PERIODIC_LINES_H

#include "cli/library_log.h"
#include "cli/probe_options.h"
#include "report/status_line.h"
#include "session/periodic_jobs.h"

#include <cstdint>
#include <functional>
#include <string>

namespace rtp_probe {

// Refreshes `line` with `text()` a few times a second.
void addStatusJob(PeriodicJobs& jobs, StatusLine& line, std::function<std::string()> text);

// Adds the job that prints a line every `intervalSeconds` through `print`.
void addIntervalJob(PeriodicJobs& jobs, double intervalSeconds,
                    std::function<void(int64_t nowNs)> print);

// Shows the lines of `log` that are due on standard error a few times a
// second, clearing the status line first: it comes back at its next refresh.
void addLibraryLogJob(PeriodicJobs& jobs, StatusLine& line, LibraryLog& log);

// The shared wish for a status line: not under --json, nor under --verbose,
// whose lines would break it.
bool wantsStatusLine(const ProbeOptions& options);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_PERIODIC_LINES_H
