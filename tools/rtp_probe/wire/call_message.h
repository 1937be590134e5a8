// SPDX-License-Identifier: Apache-2.0
// The control messages of a call between `rtp-probe call` and `rtp-probe
// serve`, on the same UDP port as the call's RTP and RTCP. A message starts
// with the magic "QCL1": its first byte has version bits 1, so that no RTP or
// RTCP reader takes it for one of its own.
//
//   0..3  magic          4     type          5  flags (bit 0: authenticated)
//   6..7  body length    8..   body, then padding up to any length
//   with the flag, the last 56 bytes: the sender's wall clock in ms (8), a
//   nonce (16) and an HMAC-SHA256 tag (32) over every byte before the tag.
//
// The codec only frames; the tag is made and checked by the session layer.
// Every field of a parsed message is checked against the datagram's length.
#ifndef QUORIN_TOOLS_RTP_PROBE_WIRE_CALL_MESSAGE_H
#define QUORIN_TOOLS_RTP_PROBE_WIRE_CALL_MESSAGE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtp_probe {

enum class CallMessageType : uint8_t {
  kHello = 1,    // Client: a call asked for; with the cookie, admitted.
  kCookie = 2,   // Server: the cookie bound to the client's address.
  kAccept = 3,   // Server: the call is on.
  kRefuse = 4,   // Server: it is not, and why.
  kPing = 5,     // Client: a round trip, and a sign of life.
  kPong = 6,     // Server: the ping, echoed.
  kEnd = 7,      // Client: its media is over, with what it sent.
  kFigures = 8,  // Server: what it received of the client's stream.
  kAck = 9,      // Client: the figures arrived, with what it received.
};

constexpr size_t kCallHeaderSize = 8;
constexpr size_t kCallNonceSize = 16;
constexpr size_t kCallTagSize = 32;
constexpr size_t kCallTrailerSize = 8 + kCallNonceSize + kCallTagSize;
constexpr size_t kCallCookieSize = 16;
// A client pads its hello to this, so that the server's answers before the
// cookie comes back are never larger than what drew them.
constexpr size_t kCallHelloSize = 512;

using CallNonce = std::array<uint8_t, kCallNonceSize>;
using CallTag = std::array<uint8_t, kCallTagSize>;
using CallCookie = std::array<uint8_t, kCallCookieSize>;

struct CallTrailer {
  int64_t wallMs = 0;
  CallNonce nonce{};
  CallTag tag{};
};

struct CallMessage {
  CallMessageType type = CallMessageType::kHello;
  std::vector<uint8_t> body;
  std::optional<CallTrailer> trailer;  // Authenticated messages only.
  // The bytes the tag covers: everything before it.
  size_t signedLength = 0;
};

// Whether a datagram starts as a control message does (magic and length).
bool isCallMessage(const uint8_t* data, size_t size);

// Frames `type` and `body`, padded with zeros to `padTo` bytes (trailer
// included) when shorter. With `trailer`, its time and nonce are written and
// its tag left as zeros for sealCallMessage.
std::vector<uint8_t> buildCallMessage(CallMessageType type, const std::vector<uint8_t>& body,
                                      size_t padTo, const std::optional<CallTrailer>& trailer);
// Writes the tag into a message built with a trailer.
void sealCallMessage(const CallTag& tag, std::vector<uint8_t>* message);

// Nothing when `data` is not a well-formed control message.
std::optional<CallMessage> parseCallMessage(const uint8_t* data, size_t size);

// Fields of the bodies: a cursor that refuses to read past the end.
class CallBodyReader {
 public:
  explicit CallBodyReader(const std::vector<uint8_t>& body) : mBody(body) {}
  // Each: false, and `*value` untouched, when the body has too few bytes left.
  bool read(uint64_t* value, size_t bytes);
  bool readBytes(uint8_t* out, size_t bytes);
  // The rest of the body as text.
  std::string rest();

 private:
  const std::vector<uint8_t>& mBody;
  size_t mOffset = 0;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_WIRE_CALL_MESSAGE_H
