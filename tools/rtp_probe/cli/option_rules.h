// SPDX-License-Identifier: Apache-2.0
// The rules between options, checked once each option is valid on its own:
// the endpoints a run needs and their families, the ports RTCP takes, and the
// length of the run the rate and count imply.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_OPTION_RULES_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_OPTION_RULES_H

#include "cli/probe_options.h"

#include <string>

namespace rtp_probe {

// Sets the endpoints from their texts (empty: not given) and the count a
// sending run defaults to. Returns an empty text, or the one-line reason the
// options cannot run together.
std::string completeOptions(const std::string& localText, const std::string& peerText,
                            ProbeOptions* options);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_OPTION_RULES_H
