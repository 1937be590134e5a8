// SPDX-License-Identifier: Apache-2.0
// The control messages of rtp-probe's calls as a server left running meets
// them: any bytes, in a buffer of exactly their size, so that a read past the
// datagram is a heap overflow the address sanitizer reports. Half the inputs
// start with the magic and a type, so that the bodies' decoders are reached.
// Whatever parses keeps within the datagram, and a body that decodes encodes
// back to the bytes it was read from. Pure.
#include "fuzz_support.h"

#include "wire/call_bodies.h"
#include "wire/call_message.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <vector>

namespace {

using quorin::fuzz::require;
using namespace rtp_probe;

// The first bytes of `body` that a decoder read, given what it encodes back to.
bool startsWith(const std::vector<uint8_t>& body, const std::vector<uint8_t>& encoded) {
  return encoded.size() <= body.size() && std::equal(encoded.begin(), encoded.end(), body.begin());
}

void checkBodies(const CallMessage& message) {
  const std::vector<uint8_t>& body = message.body;
  if (const auto hello = decodeHello(body)) {
    require(startsWith(body, encodeHello(*hello)), "a hello reads back as it was");
  }
  if (const auto cookie = decodeCookie(body)) {
    require(startsWith(body, encodeCookie(*cookie)), "a cookie reads back as it was");
  }
  if (const auto accept = decodeAccept(body)) {
    require(startsWith(body, encodeAccept(*accept)), "an accept reads back as it was");
  }
  if (const auto refusal = decodeRefuse(body)) {
    require(startsWith(body, encodeRefuse(*refusal)), "a refusal reads back as it was");
  }
  if (const auto ping = decodePing(body)) {
    require(startsWith(body, encodePing(*ping)), "a ping reads back as it was");
  }
  if (const auto end = decodeEnd(body)) {
    require(startsWith(body, encodeEnd(*end)), "an end reads back as it was");
  }
  if (const auto figures = decodeFigures(body)) {
    require(encodeFigures(*figures) == body, "figures take the whole body");
  }
  if (const auto ack = decodeAck(body)) {
    require(startsWith(body, encodeAck(*ack)), "an ack reads back as it was");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool framed = input.ConsumeBool();
  const uint8_t type = input.ConsumeIntegral<uint8_t>();
  std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();
  if (framed) {
    const uint8_t head[] = {'Q', 'C', 'L', '1', static_cast<uint8_t>(type % 10)};
    bytes.insert(bytes.begin(), head, head + sizeof(head));
  }
  const std::optional<CallMessage> message = parseCallMessage(bytes.data(), bytes.size());
  if (!message) return 0;
  require(isCallMessage(bytes.data(), bytes.size()), "a message starts with the magic");
  require(kCallHeaderSize + message->body.size() <= bytes.size(), "the body lies within");
  require(message->signedLength <= bytes.size(), "the signed part lies within");
  require(!message->trailer || message->signedLength + kCallTagSize == bytes.size(),
          "the tag ends the datagram");
  checkBodies(*message);
  return 0;
}
