// SPDX-License-Identifier: Apache-2.0
// The command line of udp-relay, turned into the relay's configuration.
#ifndef QUORIN_TESTKIT_TOOLS_RELAY_OPTIONS_H
#define QUORIN_TESTKIT_TOOLS_RELAY_OPTIONS_H

#include "testkit/udp_relay.h"

#include <iosfwd>
#include <optional>

namespace quorin {
namespace testkit {

constexpr int kUsageExitStatus = 2;

struct RelayOptions {
  RelayConfig config;  // the plans of the flow given by --listen and --to
  // Also the RTCP ports one above, with the delays but none of the drops.
  bool rtcp = false;
  std::optional<double> durationSeconds;  // until SIGINT or SIGTERM without it
};

// nullopt to go on; otherwise the exit status, after the help on `out` or
// one line naming the problem on `err`.
std::optional<int> parseRelayArguments(int argc, const char* const* argv, RelayOptions* options,
                                       std::ostream& out, std::ostream& err);

// What the RTCP relay of --rtcp follows: the delays of `rtp`, no drops.
RelayConfig rtcpConfigFor(const RelayConfig& rtp);

}  // namespace testkit
}  // namespace quorin

#endif  // QUORIN_TESTKIT_TOOLS_RELAY_OPTIONS_H
