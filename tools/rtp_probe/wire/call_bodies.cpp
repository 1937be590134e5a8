// SPDX-License-Identifier: Apache-2.0
#include "wire/call_bodies.h"

#include "wire/byte_order.h"

namespace rtp_probe {
namespace {

// Each body begins with these 8 bytes, and callIdOf relies on it: the id must stay first in every
// encoder.
void appendId(std::vector<uint8_t>* out, uint64_t callId) { appendBigEndian(out, callId, 8); }

// Reads through a 64-bit value and narrows it to the field's type. The width is the one on the
// wire, passed by the caller, and must equal what the encoder wrote. The field keeps its old value
// when the read fails.
template <typename T>
bool readField(CallBodyReader& reader, T* field, size_t bytes) {
  uint64_t value = 0;
  if (!reader.read(&value, bytes)) return false;
  *field = static_cast<T>(value);
  return true;
}

}  // namespace

// The fixed fields take 8 + 1 + 1 + 4 + 4 = 18 bytes, then comes the cookie. No length is written
// before it, because decodeHello reads as many bytes as a new HelloBody's cookie holds.
std::vector<uint8_t> encodeHello(const HelloBody& body) {
  std::vector<uint8_t> out;
  appendId(&out, body.callId);
  out.push_back(static_cast<uint8_t>(body.profile));
  out.push_back(static_cast<uint8_t>(body.direction));
  append32(&out, body.durationMs);
  append32(&out, body.bitrateKbps);
  out.insert(out.end(), body.cookie.begin(), body.cookie.end());
  return out;
}

std::optional<HelloBody> decodeHello(const std::vector<uint8_t>& bytes) {
  CallBodyReader reader(bytes);
  HelloBody body;
  // The two enums are read as plain bytes first, so that a number outside them never reaches the
  // body.
  uint8_t profile = 0;
  uint8_t direction = 0;
  // The reads run left to right and stop at the first failure, so their order here is the order of
  // the bytes and must follow encodeHello.
  if (!readField(reader, &body.callId, 8) || !readField(reader, &profile, 1) ||
      !readField(reader, &direction, 1) || !readField(reader, &body.durationMs, 4) ||
      !readField(reader, &body.bitrateKbps, 4) ||
      !reader.readBytes(body.cookie.data(), body.cookie.size())) {
    return std::nullopt;
  }
  // The bytes are unsigned, so an upper bound is enough. It names the highest value accepted: an
  // enumerator added above kVideo or kDown is refused until this check is raised.
  if (profile > static_cast<uint8_t>(CallProfileKind::kVideo) ||
      direction > static_cast<uint8_t>(CallDirection::kDown)) {
    return std::nullopt;
  }
  body.profile = static_cast<CallProfileKind>(profile);
  body.direction = static_cast<CallDirection>(direction);
  return body;
}

// The cookie follows the id directly, without a length, as it ends a hello.
std::vector<uint8_t> encodeCookie(const CookieBody& body) {
  std::vector<uint8_t> out;
  appendId(&out, body.callId);
  out.insert(out.end(), body.cookie.begin(), body.cookie.end());
  return out;
}

std::optional<CookieBody> decodeCookie(const std::vector<uint8_t>& bytes) {
  CallBodyReader reader(bytes);
  CookieBody body;
  if (!readField(reader, &body.callId, 8) ||
      !reader.readBytes(body.cookie.data(), body.cookie.size())) {
    return std::nullopt;
  }
  return body;
}

// Always 12 bytes: the id and the capped rate.
std::vector<uint8_t> encodeAccept(const AcceptBody& body) {
  std::vector<uint8_t> out;
  appendId(&out, body.callId);
  append32(&out, body.cappedKbps);
  return out;
}

std::optional<AcceptBody> decodeAccept(const std::vector<uint8_t>& bytes) {
  CallBodyReader reader(bytes);
  AcceptBody body;
  if (!readField(reader, &body.callId, 8) || !readField(reader, &body.cappedKbps, 4)) {
    return std::nullopt;
  }
  return body;
}

// Always 13 bytes: the limit is written whatever the reason, so the decoder needs no case for each
// reason.
std::vector<uint8_t> encodeRefuse(const RefuseBody& body) {
  std::vector<uint8_t> out;
  appendId(&out, body.callId);
  out.push_back(static_cast<uint8_t>(body.reason));
  append32(&out, body.limit);
  return out;
}

std::optional<RefuseBody> decodeRefuse(const std::vector<uint8_t>& bytes) {
  CallBodyReader reader(bytes);
  RefuseBody body;
  uint8_t reason = 0;
  if (!readField(reader, &body.callId, 8) || !readField(reader, &reason, 1) ||
      !readField(reader, &body.limit, 4)) {
    return std::nullopt;
  }
  // The reasons are matched one by one, not by range, so a new one has to be added here before a
  // peer's refusal with it can be decoded.
  if (reason != static_cast<uint8_t>(RefuseReason::kBusy) &&
      reason != static_cast<uint8_t>(RefuseReason::kRate)) {
    return std::nullopt;
  }
  body.reason = static_cast<RefuseReason>(reason);
  return body;
}

std::vector<uint8_t> encodePing(const PingBody& body) {
  std::vector<uint8_t> out;
  appendId(&out, body.callId);
  append32(&out, body.sequence);
  // The time goes out as its unsigned bit pattern; readField's cast turns the same 8 bytes back
  // into the field's type.
  appendBigEndian(&out, static_cast<uint64_t>(body.sentNs), 8);
  return out;
}

std::optional<PingBody> decodePing(const std::vector<uint8_t>& bytes) {
  CallBodyReader reader(bytes);
  PingBody body;
  if (!readField(reader, &body.callId, 8) || !readField(reader, &body.sequence, 4) ||
      !readField(reader, &body.sentNs, 8)) {
    return std::nullopt;
  }
  return body;
}

// Its 8 + 4 + 8 = 20 bytes have the same widths as a ping's, so either would decode as the other:
// the caller must pick the decoder by the kind of message, not by the body.
std::vector<uint8_t> encodeEnd(const EndBody& body) {
  std::vector<uint8_t> out;
  appendId(&out, body.callId);
  append32(&out, body.ssrc);
  appendBigEndian(&out, body.sent, 8);
  return out;
}

std::optional<EndBody> decodeEnd(const std::vector<uint8_t>& bytes) {
  CallBodyReader reader(bytes);
  EndBody body;
  if (!readField(reader, &body.callId, 8) || !readField(reader, &body.ssrc, 4) ||
      !readField(reader, &body.sent, 8)) {
    return std::nullopt;
  }
  return body;
}

// The same 20 bytes as an end body, then the figures as they are. They carry no length and run to
// the end of the body, so nothing can be appended after them.
std::vector<uint8_t> encodeFigures(const FiguresBody& body) {
  std::vector<uint8_t> out;
  appendId(&out, body.callId);
  append32(&out, body.ssrc);
  appendBigEndian(&out, body.sent, 8);
  out.insert(out.end(), body.figures.begin(), body.figures.end());
  return out;
}

std::optional<FiguresBody> decodeFigures(const std::vector<uint8_t>& bytes) {
  CallBodyReader reader(bytes);
  FiguresBody body;
  if (!readField(reader, &body.callId, 8) || !readField(reader, &body.ssrc, 4) ||
      !readField(reader, &body.sent, 8)) {
    return std::nullopt;
  }
  // Takes what is left after the fixed 20 bytes without looking into it. A body of just those 20
  // bytes passes the check above too, so the caller has to judge the figures.
  body.figures = reader.rest();
  return body;
}

// Always 24 bytes, both counts at the full 8 so that neither is cut short.
std::vector<uint8_t> encodeAck(const AckBody& body) {
  std::vector<uint8_t> out;
  appendId(&out, body.callId);
  appendBigEndian(&out, body.received, 8);
  appendBigEndian(&out, body.lost, 8);
  return out;
}

std::optional<AckBody> decodeAck(const std::vector<uint8_t>& bytes) {
  CallBodyReader reader(bytes);
  AckBody body;
  if (!readField(reader, &body.callId, 8) || !readField(reader, &body.received, 8) ||
      !readField(reader, &body.lost, 8)) {
    return std::nullopt;
  }
  return body;
}

// Works for every kind of body, as all start with the id, and checks nothing after it: a refusal
// with an unknown reason still gives its call id here, though decodeRefuse returns nothing for it.
std::optional<uint64_t> callIdOf(const CallMessage& message) {
  CallBodyReader reader(message.body);
  uint64_t callId = 0;
  // Fails only for a body too short to hold an id.
  if (!reader.read(&callId, 8)) return std::nullopt;
  return callId;
}

}  // namespace rtp_probe
