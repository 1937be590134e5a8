// SPDX-License-Identifier: Apache-2.0
// The narrow records the lower layers take, each filled from the options in
// one place, so that no layer below the command line sees ProbeOptions.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_SETTINGS_FROM_OPTIONS_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_SETTINGS_FROM_OPTIONS_H

#include "cli/probe_options.h"
#include "session/call_auth.h"
#include "session/rtcp_channel.h"
#include "session/socket_settings.h"
#include "stats/receive_statistics.h"

#include <optional>
#include <string>

namespace rtp_probe {

// --dscp, --ecn, --cos, --ifname, --sndbuf, --rcvbuf and --blocking.
SocketSettings socketSettingsOf(const ProbeOptions& options);

// --rtcp-mux, and the DSCP a socket of RTCP's own carries.
RtcpChannelSettings rtcpChannelSettingsOf(const ProbeOptions& options);

// The statistics' settings from --clock-rate and --max-streams.
// --max-streams, or the run's default.
size_t maxStreamsOf(const ProbeOptions& options);
ReceiveSettings receiveSettingsOf(const ProbeOptions& options);
// The same for either end of a call: the far end's stream is the only one
// it needs, and the opus profile's dynamic type has its clock.
ReceiveSettings callReceiveSettingsOf(const ProbeOptions& options);

// The key of --key-file into `key` (none without the option). Returns an
// empty text, or the one-line reason the file gives no key.
std::string callKeyOf(const ProbeOptions& options, std::optional<CallKey>* key);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_SETTINGS_FROM_OPTIONS_H
