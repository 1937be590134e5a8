// SPDX-License-Identifier: Apache-2.0
// The call's control messages as bytes from a stranger: every body survives
// its codec, no cut or bent message parses into anything, and the key's
// checks refuse a changed byte, a missing tag, a stale time and a second
// copy. And the delay variation the call reports: offsets between the clocks
// cancel, and pairs across a loss give nothing.
#include <gtest/gtest.h>

#include "session/call_auth.h"
#include "session/clock.h"
#include "stats/delay_variation.h"
#include "wire/call_bodies.h"
#include "wire/call_message.h"

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorin {
namespace test {
namespace {

using namespace rtp_probe;

// Thirty-two characters, the shortest secret the key file check accepts. CallKey(kKey) gives each
// authenticator a key of its own with the same secret, and the stale messages below are tagged
// with kKey directly.
const CallKey kKey("0123456789abcdef0123456789abcdef");

// Whether the result carries a trailer and tag depends on `auth`: one made with a key signs, one
// made with std::nullopt leaves the message unsigned. Tests that need a message the receiver has
// not seen yet call this again instead of reusing bytes.
std::vector<uint8_t> figuresMessage(const CallAuthenticator& auth) {
  FiguresBody figures;
  figures.callId = 0x0102030405060708ULL;
  figures.ssrc = 0xdeadbeef;
  figures.sent = 500;
  figures.figures = "{\"lost\":3}";
  return auth.build(CallMessageType::kFigures, encodeFigures(figures));
}

TEST(ProbeCallProtocolTest, EveryBodyComesBackAsItWent) {
  HelloBody hello;
  hello.callId = 42;
  hello.profile = CallProfileKind::kVideo;
  hello.direction = CallDirection::kDown;
  hello.durationMs = 10000;
  hello.bitrateKbps = 2500;
  hello.cookie.fill(7);
  // Padded to kCallHelloSize and without a trailer, as a client without a key sends it; decoding
  // must give the same fields despite the padding.
  const std::vector<uint8_t> bytes =
      buildCallMessage(CallMessageType::kHello, encodeHello(hello), kCallHelloSize, std::nullopt);
  EXPECT_EQ(kCallHelloSize, bytes.size());
  const std::optional<CallMessage> message = parseCallMessage(bytes.data(), bytes.size());
  ASSERT_TRUE(message);
  const std::optional<HelloBody> back = decodeHello(message->body);
  ASSERT_TRUE(back);
  EXPECT_EQ(hello.callId, back->callId);
  EXPECT_EQ(hello.profile, back->profile);
  EXPECT_EQ(hello.direction, back->direction);
  EXPECT_EQ(hello.durationMs, back->durationMs);
  EXPECT_EQ(hello.bitrateKbps, back->bitrateKbps);
  EXPECT_EQ(hello.cookie, back->cookie);

  const CallAuthenticator auth{CallKey(kKey)};
  const std::vector<uint8_t> signedFigures = figuresMessage(auth);
  const std::optional<CallMessage> figures =
      parseCallMessage(signedFigures.data(), signedFigures.size());
  ASSERT_TRUE(figures && figures->trailer);
  const std::optional<FiguresBody> body = decodeFigures(figures->body);
  ASSERT_TRUE(body);
  EXPECT_EQ(0xdeadbeefu, body->ssrc);
  EXPECT_EQ(500u, body->sent);
  EXPECT_EQ("{\"lost\":3}", body->figures);
  // The id is read from the parsed message itself, without the FiguresBody decoded above.
  EXPECT_EQ(0x0102030405060708ULL, callIdOf(*figures));
}

// A message cut anywhere is either no message or one whose tag no longer
// holds; one whose header lies is none.
TEST(ProbeCallProtocolTest, CutAndBentMessagesGiveNothing) {
  CallAuthenticator auth{CallKey(kKey)};
  const std::vector<uint8_t> whole = figuresMessage(auth);
  // Stops one byte short of the whole message, which would pass the check.
  for (size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    const std::optional<CallMessage> message = parseCallMessage(whole.data(), size);
    if (message) {
      EXPECT_NE(CallCheck::kOk, auth.check(*message, whole.data(), size));
    }
  }
  // Offsets into the header: the magic starts at 0, the type is at 4, the flags at 5 and the body
  // length starts at 6.
  struct Bend {
    const char* name;
    size_t offset;
    uint8_t value;
  } bends[] = {
      {"magic", 0, 'X'},
      {"type 0", 4, 0},
      {"type past the last", 4, 10},
      {"unknown flag", 5, 3},
      {"body longer than the datagram", 6, 0xff},
  };
  for (const Bend& bend : bends) {
    SCOPED_TRACE(bend.name);
    // A fresh copy for each case, so that one bent byte alone must make the parse fail.
    std::vector<uint8_t> bytes = whole;
    bytes[bend.offset] = bend.value;
    EXPECT_FALSE(parseCallMessage(bytes.data(), bytes.size()));
  }
  // Eight bytes hold the call id and nothing after it.
  const std::vector<uint8_t> shortHello(8, 0);
  EXPECT_FALSE(decodeHello(shortHello));
  HelloBody hello;
  std::vector<uint8_t> badProfile = encodeHello(hello);
  // The profile byte follows the 8-byte call id, and 3 names no profile.
  badProfile[8] = 3;
  EXPECT_FALSE(decodeHello(badProfile));
}

TEST(ProbeCallProtocolTest, KeyRefusesChangedUnsignedStaleAndReplayedMessages) {
  // The one receiver serves the whole test because it must remember what it accepted: the same
  // bytes are kOk once and kReplay after that.
  CallAuthenticator receiver{CallKey(kKey)};
  const CallAuthenticator sender{CallKey(kKey)};
  const CallAuthenticator stranger{CallKey("fedcba9876543210fedcba9876543210")};
  const CallAuthenticator open{std::nullopt};
  const auto checked = [&](const std::vector<uint8_t>& bytes) {
    const std::optional<CallMessage> message = parseCallMessage(bytes.data(), bytes.size());
    EXPECT_TRUE(message);
    // The kBadTag here only gives the lambda a value: the EXPECT_TRUE above has already failed the
    // test if the message did not parse.
    return message ? receiver.check(*message, bytes.data(), bytes.size()) : CallCheck::kBadTag;
  };
  const std::vector<uint8_t> good = figuresMessage(sender);
  EXPECT_EQ(CallCheck::kOk, checked(good));
  EXPECT_EQ(CallCheck::kReplay, checked(good));
  std::vector<uint8_t> changed = figuresMessage(sender);
  // Flips one bit in the body, past the header and the call id, so the message still parses and
  // only the tag can give it away.
  changed[kCallHeaderSize + 9] ^= 1;
  EXPECT_EQ(CallCheck::kBadTag, checked(changed));
  EXPECT_EQ(CallCheck::kBadTag, checked(figuresMessage(stranger)));
  EXPECT_EQ(CallCheck::kUnsigned, checked(figuresMessage(open)));

  // Signed with the right key, but 31 s old or ahead.
  for (const int64_t offsetMs : {-31000, 31000}) {
    SCOPED_TRACE(offsetMs);
    CallTrailer trailer;
    trailer.wallMs = wallClockNs() / 1000000 + offsetMs;
    // A nonce for each offset: a stale time and a second copy both give kReplay, so a shared nonce
    // would leave open which of the two was refused.
    trailer.nonce.fill(static_cast<uint8_t>(offsetMs > 0 ? 1 : 2));
    std::vector<uint8_t> stale =
        buildCallMessage(CallMessageType::kAck, {0, 0, 0, 0, 0, 0, 0, 1}, 0, trailer);
    // The tag covers everything before its own kCallTagSize bytes at the end. It has to be right,
    // or the refusal could be for the tag and not for the time.
    sealCallMessage(kKey.tagOf(stale.data(), stale.size() - kCallTagSize), &stale);
    EXPECT_EQ(CallCheck::kReplay, checked(stale));
  }
}

TEST(ProbeCallProtocolTest, CookieIsBoundToAddressPortAndCall) {
  const CookieJar jar;
  Endpoint client;
  client.family = AF_INET;
  client.address[0] = 192;
  client.address[3] = 1;
  client.port = 5004;
  // The jar takes the time as an argument, so a cookie's ageing is tested without waiting.
  const int64_t nowNs = 1000LL * 1000000000;
  const CallCookie cookie = jar.cookieFor(client, 9, nowNs);
  EXPECT_TRUE(jar.valid(cookie, client, 9, nowNs + 5LL * 1000000000));
  Endpoint otherPort = client;
  otherPort.port = 5006;
  Endpoint otherHost = client;
  otherHost.address[3] = 2;
  // Each refusal below changes one thing from the accepted call above, so a failure names the
  // input the cookie is not bound to.
  EXPECT_FALSE(jar.valid(cookie, otherPort, 9, nowNs));
  EXPECT_FALSE(jar.valid(cookie, otherHost, 9, nowNs));
  EXPECT_FALSE(jar.valid(cookie, client, 10, nowNs));
  EXPECT_FALSE(jar.valid(cookie, client, 9, nowNs + 60LL * 1000000000)) << "an old cookie";
  EXPECT_FALSE(CookieJar().valid(cookie, client, 9, nowNs)) << "another server's secret";
}

TEST(ProbeCallProtocolTest, DelayVariationCancelsClockOffsetAndSkipsLosses) {
  DelayVariation variation;
  // Added to send times only, so every transit looks an hour too short; the difference between two
  // transits does not contain it.
  const int64_t offsetNs = 3600LL * 1000000000;  // The sender's clock an hour ahead.
  // Sends every 20 ms; transits 10, 12, 11, (lost), 15 ms.
  const int64_t transitsMs[] = {10, 12, 11, -1, 15};
  for (uint16_t i = 0; i < 5; ++i) {
    // The lost packet is not added, but its number and send time are still used up, leaving a gap
    // in the sequence.
    if (transitsMs[i] < 0) continue;
    const int64_t sendNs = i * 20LL * 1000000;
    // The numbers run 65534, 65535, 0, (1), 2, so the pair 12-11 also crosses the wrap of the
    // 16-bit sequence.
    variation.add(static_cast<uint16_t>(65534 + i), sendNs + offsetNs,
                  sendNs + transitsMs[i] * 1000000);
  }
  EXPECT_EQ(2u, variation.samples()) << "two pairs: 10-12 and 12-11";
  const std::optional<LatencySummary> summary = variation.summary();
  ASSERT_TRUE(summary);
  // The two samples are 2 ms and 1 ms, sizes without sign, since 12 to 11 is a fall. Pairing 11
  // with 15 across the loss would add 4 ms and make that the maximum. The median of two is the
  // lower one, 1 ms.
  EXPECT_NEAR(2.0, summary->maxMs, 0.02);
  EXPECT_NEAR(1.0, summary->p50Ms, 0.02);
}

}  // namespace
}  // namespace test
}  // namespace quorin
