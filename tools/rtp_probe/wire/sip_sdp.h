// SPDX-License-Identifier: Apache-2.0
// The part of a SIP message over UDP (RFC 3261) that says where media goes
// and what it carries: its SDP body (RFC 4566), each media line's port,
// connection address and payload types with their encoding names and clock
// rates (m=, c=, a=rtpmap:). Everything else in the message is passed over.
// The input is untrusted: the parser reads only within the bytes given,
// keeps at most kMaxSdpMedia media of kMaxSdpFormats payload types each,
// refuses a message it cannot read whole rather than guess, and works in
// time linear in its size. Pure.
#ifndef QUORIN_TOOLS_RTP_PROBE_WIRE_SIP_SDP_H
#define QUORIN_TOOLS_RTP_PROBE_WIRE_SIP_SDP_H

#include "wire/captured_frame.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtp_probe {

constexpr size_t kMaxSdpMedia = 8;
constexpr size_t kMaxSdpFormats = 32;
constexpr size_t kMaxEncodingName = 32;

enum class SdpMediaKind { kAudio, kVideo, kOther };

struct SdpFormat {
  uint8_t payloadType = 0;
  std::string encodingName;  // From a=rtpmap:; empty without one.
  uint32_t clockRate = 0;    // From a=rtpmap:; 0 without one.
};

struct SdpMedia {
  SdpMediaKind kind = SdpMediaKind::kOther;
  FrameAddress address;  // The connection address and the media port.
  std::vector<SdpFormat> formats;
};

enum class SipVerdict {
  kNotSip,     // Not a SIP start line: some other datagram.
  kNoSdp,      // A SIP message without an SDP body.
  kSdp,        // With one, read.
  kMalformed,  // A SIP start line, but the message or its SDP cannot be read whole.
};

struct SipMessage {
  SipVerdict verdict = SipVerdict::kNotSip;
  std::vector<SdpMedia> media;  // kSdp: the RTP media it announces (port 0 left out).
};

// Whether `data` begins as a SIP request or response does: RTP and RTCP
// never do (their first byte has the version bits 10).
bool looksLikeSip(const uint8_t* data, size_t size);

SipMessage parseSipMessage(const uint8_t* data, size_t size);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_WIRE_SIP_SDP_H
