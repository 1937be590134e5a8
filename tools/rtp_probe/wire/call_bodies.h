// SPDX-License-Identifier: Apache-2.0
// The bodies of the call control messages (wire/call_message.h), each a
// record of fixed fields in network byte order; the figures a server returns
// end in text. Every message names its call by the 64-bit id the client drew.
#ifndef QUORIN_TOOLS_RTP_PROBE_WIRE_CALL_BODIES_H
#define QUORIN_TOOLS_RTP_PROBE_WIRE_CALL_BODIES_H

#include "wire/call_message.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtp_probe {

enum class CallDirection : uint8_t { kBoth = 0, kUp = 1, kDown = 2 };
enum class CallProfileKind : uint8_t { kPcmu = 0, kOpus = 1, kVideo = 2 };
enum class RefuseReason : uint8_t { kBusy = 1, kRate = 2 };

// A call asked for; with the cookie of the server's answer, admitted.
struct HelloBody {
  uint64_t callId = 0;
  CallProfileKind profile = CallProfileKind::kPcmu;
  CallDirection direction = CallDirection::kBoth;
  uint32_t durationMs = 0;
  uint32_t bitrateKbps = 0;  // Of video.
  CallCookie cookie{};       // All zeros before the server gave one.
};

struct CookieBody {
  uint64_t callId = 0;
  CallCookie cookie{};
};

struct AcceptBody {
  uint64_t callId = 0;
  // What the server sends at, when its --max-rate made it send less than
  // asked; 0 when it sends what was asked.
  uint32_t cappedKbps = 0;
};

struct RefuseBody {
  uint64_t callId = 0;
  RefuseReason reason = RefuseReason::kBusy;
  uint32_t limit = 0;  // --max-calls, or --max-rate in kbit/s.
};

// Ping and pong alike: the pong is the ping sent back.
struct PingBody {
  uint64_t callId = 0;
  uint32_t sequence = 0;
  int64_t sentNs = 0;  // The client's monotonic clock.
};

// The end of one side's media: its stream and how many packets it sent.
struct EndBody {
  uint64_t callId = 0;
  uint32_t ssrc = 0;
  uint64_t sent = 0;
};

// The server's end and what it received of the client's stream, as text.
struct FiguresBody {
  uint64_t callId = 0;
  uint32_t ssrc = 0;
  uint64_t sent = 0;
  std::string figures;
};

// What the client received of the server's stream.
struct AckBody {
  uint64_t callId = 0;
  uint64_t received = 0;
  uint64_t lost = 0;
};

std::vector<uint8_t> encodeHello(const HelloBody& body);
std::vector<uint8_t> encodeCookie(const CookieBody& body);
std::vector<uint8_t> encodeAccept(const AcceptBody& body);
std::vector<uint8_t> encodeRefuse(const RefuseBody& body);
std::vector<uint8_t> encodePing(const PingBody& body);
std::vector<uint8_t> encodeEnd(const EndBody& body);
std::vector<uint8_t> encodeFigures(const FiguresBody& body);
std::vector<uint8_t> encodeAck(const AckBody& body);

// Each: nothing when the body is too short or a field out of its range.
std::optional<HelloBody> decodeHello(const std::vector<uint8_t>& body);
std::optional<CookieBody> decodeCookie(const std::vector<uint8_t>& body);
std::optional<AcceptBody> decodeAccept(const std::vector<uint8_t>& body);
std::optional<RefuseBody> decodeRefuse(const std::vector<uint8_t>& body);
std::optional<PingBody> decodePing(const std::vector<uint8_t>& body);
std::optional<EndBody> decodeEnd(const std::vector<uint8_t>& body);
std::optional<FiguresBody> decodeFigures(const std::vector<uint8_t>& body);
std::optional<AckBody> decodeAck(const std::vector<uint8_t>& body);

// The call a control message names: the first field of every body.
std::optional<uint64_t> callIdOf(const CallMessage& message);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_WIRE_CALL_BODIES_H
