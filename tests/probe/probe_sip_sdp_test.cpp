// SPDX-License-Identifier: Apache-2.0
// What the SIP/SDP reader takes from a message and what it refuses: media
// ports, connection addresses of either IP version at session or media
// level, payload types with and without a map, the compact header forms and
// bare LF line ends; and messages it cannot read whole, which teach nothing.
#include "wire/sip_sdp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace rtp_probe {
namespace {

// The length goes along with the bytes, so text holding zero bytes, such as the RTP case below,
// reaches the reader whole.
SipMessage parse(const std::string& text) {
  return parseSipMessage(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Each header passed in brings its own CRLF; the one added after them is the blank line that ends
// the header block. No Content-Length is added, so a case can leave it out, repeat it or give a
// wrong one.
std::string message(const std::string& headers, const std::string& body) {
  return "SIP/2.0 200 OK\r\nCall-ID: x\r\n" + headers + "\r\n" + body;
}

// The length is taken from the body itself, so a refusal of such a message comes from its SDP and
// not from its framing.
std::string withSdp(const std::string& sdp) {
  return message(
      "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n",
      sdp);
}

TEST(ProbeSipSdpTest, ReadsMediaOfAnSdpBody) {
  const SipMessage read = parse(
      withSdp("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
              "m=audio 49170 RTP/AVP 0 111\r\na=rtpmap:111 opus/48000/2\r\n"
              "m=video 0 RTP/AVP 96\r\n"                              // Disabled.
              "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"  // Not RTP.
              "m=video 51372 RTP/AVPF 97\r\nc=IN IP6 2001:db8::5\r\na=rtpmap:97 H264/90000\r\n"));
  ASSERT_EQ(SipVerdict::kSdp, read.verdict);
  // Four m= lines go in and two come out: port 0 and the non-RTP transport are passed over without
  // spoiling the rest of the message.
  ASSERT_EQ(2u, read.media.size());
  // The audio section has no c= line of its own and takes the session's IPv4 address; the later
  // video section's own c= line overrides it with IPv6.
  const SdpMedia& audio = read.media[0];
  EXPECT_EQ(SdpMediaKind::kAudio, audio.kind);
  EXPECT_EQ(4, audio.address.version);
  EXPECT_EQ(49170, audio.address.port);
  uint8_t expected[16] = {};
  inet_pton(AF_INET, "192.0.2.1", expected);
  // An IPv4 address fills just the first four bytes, in network order as inet_pton writes them.
  EXPECT_EQ(0, memcmp(expected, audio.address.address, 4));
  ASSERT_EQ(2u, audio.formats.size());
  EXPECT_EQ(0, audio.formats[0].payloadType);
  // Type 0 has no rtpmap here, and the reader reports that as an empty name and rate 0 instead of
  // filling in the static type's usual values.
  EXPECT_EQ("", audio.formats[0].encodingName);
  EXPECT_EQ(0u, audio.formats[0].clockRate);
  EXPECT_EQ("opus", audio.formats[1].encodingName);
  EXPECT_EQ(48000u, audio.formats[1].clockRate);
  const SdpMedia& video = read.media[1];
  EXPECT_EQ(SdpMediaKind::kVideo, video.kind);
  EXPECT_EQ(6, video.address.version);
  EXPECT_EQ(51372, video.address.port);
  EXPECT_EQ(90000u, video.formats[0].clockRate);

  // Compact headers, LF alone, a request, a body with no Content-Length.
  const SipMessage compact = parse(
      "INVITE sip:bob@example.org SIP/2.0\nc: application/sdp;charset=utf-8\n\n"
      "v=0\nc=IN IP4 198.51.100.7\nm=audio 5004 RTP/AVP 8\n");
  // A parameter after the media type does not hide the SDP, and without a Content-Length the body
  // is what follows the blank line.
  ASSERT_EQ(SipVerdict::kSdp, compact.verdict);
  ASSERT_EQ(1u, compact.media.size());
  EXPECT_EQ(5004, compact.media[0].address.port);
  EXPECT_EQ(SipVerdict::kNoSdp, parse(message("Content-Length: 0\r\n", "")).verdict);
  // The declared type decides, not the look of the body: this one starts with v=0 and still counts
  // as no SDP, which is a different verdict from malformed.
  EXPECT_EQ(SipVerdict::kNoSdp, parse(message("Content-Type: text/plain\r\n", "v=0\r\n")).verdict);
}

TEST(ProbeSipSdpTest, RefusesWhatItCannotReadWhole) {
  const struct {
    const char* what;
    // A std::string, because the RTP case contains zero bytes: built from a plain literal without
    // its length of 4, it would end after the first byte.
    std::string text;
    // A bad start line gives kNotSip; once the start line is accepted, a fault in the headers or
    // the SDP gives kMalformed.
    SipVerdict verdict;
  } cases[] = {
      {"RTP", std::string("\x80\x00\x00\x01", 4) + std::string(20, 'a'), SipVerdict::kNotSip},
      {"not a start line", "HELLO world SIP/2.0\r\n\r\n", SipVerdict::kNotSip},
      {"lower-case method", "invite sip:a SIP/2.0\r\n\r\n", SipVerdict::kNotSip},
      {"status 99", "SIP/2.0 099 Odd\r\n\r\n", SipVerdict::kNotSip},
      {"no blank line", "SIP/2.0 200 OK\r\nCall-ID: x\r\n", SipVerdict::kMalformed},
      {"header without a colon", message("Broken header\r\n", ""), SipVerdict::kMalformed},
      {"length past the end", message("Content-Length: 10\r\n", "v=0"), SipVerdict::kMalformed},
      {"length twice", message("l: 0\r\nl: 0\r\n", ""), SipVerdict::kMalformed},
      {"length not a number", message("Content-Length: -1\r\n", ""), SipVerdict::kMalformed},
      {"no v=0", withSdp("c=IN IP4 192.0.2.1\r\nm=audio 1 RTP/AVP 0\r\n"), SipVerdict::kMalformed},
      {"no connection", withSdp("v=0\r\nm=audio 1 RTP/AVP 0\r\n"), SipVerdict::kMalformed},
      {"bad address", withSdp("v=0\r\nc=IN IP4 300.1.1.1\r\nm=audio 1 RTP/AVP 0\r\n"),
       SipVerdict::kMalformed},
      {"port too big", withSdp("v=0\r\nc=IN IP4 192.0.2.1\r\nm=audio 65536 RTP/AVP 0\r\n"),
       SipVerdict::kMalformed},
      {"type 128", withSdp("v=0\r\nc=IN IP4 192.0.2.1\r\nm=audio 1 RTP/AVP 128\r\n"),
       SipVerdict::kMalformed},
      {"no types", withSdp("v=0\r\nc=IN IP4 192.0.2.1\r\nm=audio 1 RTP/AVP\r\n"),
       SipVerdict::kMalformed},
      {"rate 0",
       withSdp("v=0\r\nc=IN IP4 192.0.2.1\r\nm=audio 1 RTP/AVP 96\r\na=rtpmap:96 x/0\r\n"),
       SipVerdict::kMalformed},
      {"map without a rate",
       withSdp("v=0\r\nc=IN IP4 192.0.2.1\r\nm=audio 1 RTP/AVP 96\r\na=rtpmap:96 opus\r\n"),
       SipVerdict::kMalformed},
      {"a line that is no line", withSdp("v=0\r\nc=IN IP4 192.0.2.1\r\nX=1\r\n"),
       SipVerdict::kMalformed},
      {"nine media", withSdp([] {
         // Every one of the nine sections is readable alone and has the session's address, so
         // their number is the only ground for refusal.
         std::string sdp = "v=0\r\nc=IN IP4 192.0.2.1\r\n";
         for (int i = 0; i < 9; ++i) sdp += "m=audio 1000 RTP/AVP 0\r\n";
         return sdp;
       }()),
       SipVerdict::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SipMessage read = parse(c.text);
    EXPECT_EQ(c.verdict, read.verdict);
    // Sections read before the fault must not leak out: in "rate 0" the m= line is good and only
    // the rtpmap after it fails, yet the list has to be empty.
    EXPECT_TRUE(read.media.empty());
  }
}

}  // namespace
}  // namespace rtp_probe
