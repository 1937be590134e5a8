// SPDX-License-Identifier: Apache-2.0
// The command line of rtp-probe, read into the options of a run.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_ARGUMENT_PARSER_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_ARGUMENT_PARSER_H

#include "cli/probe_options.h"

#include <iosfwd>
#include <optional>

namespace rtp_probe {

constexpr int kUsageExitStatus = 2;

// Fills `options` from the command line. Returns an exit status when the
// program must end now: 0 after --help (text on `out`), kUsageExitStatus after
// bad input (one line on `err` that names the option and the value).
std::optional<int> parseProbeArguments(int argc, const char* const* argv, ProbeOptions* options,
                                       std::ostream& out, std::ostream& err);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_ARGUMENT_PARSER_H
