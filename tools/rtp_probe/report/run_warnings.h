// SPDX-License-Identifier: Apache-2.0
// What a report says of a run beside its figures: whether the far end's
// figures are known, how much of the asked rate left, and the warnings a user
// should not miss when either falls short.
#ifndef QUORIN_TOOLS_RTP_PROBE_REPORT_RUN_WARNINGS_H
#define QUORIN_TOOLS_RTP_PROBE_REPORT_RUN_WARNINGS_H

#include "report/probe_report.h"

#include <optional>
#include <string>
#include <vector>

namespace rtp_probe {

// Below this share of the asked rate a run warns.
constexpr double kLowRateRatio = 0.9;
// A stream silent for longer than this at the end of a run, without a BYE,
// is warned of: its sender may have gone on into a blackout.
constexpr double kLongSilentTailMs = 1000;
// Above this share of the RTP-looking packets going untracked, a receiving
// run warns and fails: its figures leave out traffic that may be a stream.
constexpr double kUntrackedShareLimit = 0.01;

// Whether more than kUntrackedShareLimit of the RTP-looking packets a
// receiving side saw went untracked.
bool tooMuchUntracked(const ReceiveSummary& receive);

// Whether the report holds the far end's view of the stream: the loopback run
// is its own far end; a sender knows it from a receiver report about its
// stream. Nothing for a receiver.
std::optional<bool> farEndKnown(const ProbeReport& report);

// The achieved send rate over the one asked (--rate, times --frame); nothing
// without a sending side or with too few packets sent to time.
std::optional<double> rateAchievedRatio(const ProbeReport& report);

// A line each, without a prefix.
std::vector<std::string> runWarnings(const ProbeReport& report);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_REPORT_RUN_WARNINGS_H
