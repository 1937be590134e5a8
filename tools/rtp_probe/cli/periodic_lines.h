// The run's jobs that print while it goes on: the status line a few times a
// second and the interval lines every --interval seconds.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_PERIODIC_LINES_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_PERIODIC_LINES_H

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

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_PERIODIC_LINES_H
