// SPDX-License-Identifier: Apache-2.0
// The socket options a run asks of the sockets the library sets up for it, as
// the command line gave them: all the transport needs to know of the options.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_SOCKET_SETTINGS_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_SOCKET_SETTINGS_H

#include <cstdint>
#include <optional>
#include <string>

namespace rtp_probe {

struct SocketSettings {
  uint32_t dscp = 0;
  std::optional<uint32_t> ecn;  // ECN codepoint of sent packets; none = the library's default.
  uint32_t priority = 0;        // SO_PRIORITY.
  std::string interfaceName;    // Bound to by sockets the library creates; empty = none.
  int32_t sendBufferBytes = 0;  // 0: the system's.
  int32_t receiveBufferBytes = 0;
  bool blocking = false;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_SOCKET_SETTINGS_H
