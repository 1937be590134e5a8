// SPDX-License-Identifier: Apache-2.0
// What the probe makes of a library call that returned a negated errno: the
// library has logged the detail already; the probe names the step that failed
// and the system's reason, and gives up the run.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_LIBRARY_RESULT_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_LIBRARY_RESULT_H

#include <string>

namespace rtp_probe {

// True for 0. Otherwise writes "rtp-probe: the library could not WHAT:
// REASON (see its log)" to standard error and returns false.
bool libraryCallSucceeded(int result, const std::string& what);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_LIBRARY_RESULT_H
