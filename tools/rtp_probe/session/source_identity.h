// SPDX-License-Identifier: Apache-2.0
// Who a session says it is in its compounds: an SSRC and a CNAME of its own.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_SOURCE_IDENTITY_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_SOURCE_IDENTITY_H

#include <cstdint>
#include <string>

namespace rtp_probe {

// A random 32-bit identifier for an SSRC.
uint32_t randomSsrc();

// "rtp-probe@HOST": the CNAME of the probe's compounds.
std::string probeCname();

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_SOURCE_IDENTITY_H
