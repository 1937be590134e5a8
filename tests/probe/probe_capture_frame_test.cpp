// SPDX-License-Identifier: Apache-2.0
// The capture's frame parser against frames built byte by byte: every link
// layer analyze reads, over IPv4 and IPv6; every length a snap length can
// cut a frame to (each in a buffer of exactly that size, so that a read past
// it shows under the sanitizers); fragments, other protocols and lengths
// that do not add up; and the datagrams of many RTP packets that a sender's
// segmentation offload leaves in a capture.
#include "capture_bytes.h"
#include "wire/captured_frame.h"
#include "wire/coalesced_rtp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace rtp_probe {
namespace {

using quorin::test::Bytes;
using quorin::test::Link;

struct LinkCase {
  Link link;
  LinkLayer layer;
  const char* name;
};

const LinkCase kLinks[] = {
    {Link::kNullLittleEndian, LinkLayer::kNull, "null, little-endian family"},
    {Link::kNullBigEndian, LinkLayer::kNull, "null, big-endian family"},
    {Link::kLoop, LinkLayer::kLoop, "loop"},
    {Link::kEthernet, LinkLayer::kEthernet, "Ethernet"},
    {Link::kEthernetTwoVlanTags, LinkLayer::kEthernet, "Ethernet with two VLAN tags"},
    {Link::kRaw, LinkLayer::kRawIp, "raw IP"},
    {Link::kIpv4, LinkLayer::kIpv4, "IPv4 only"},
    {Link::kIpv6, LinkLayer::kIpv6, "IPv6 only"},
    {Link::kLinuxSll, LinkLayer::kLinuxSll, "Linux cooked"},
    {Link::kLinuxSll2, LinkLayer::kLinuxSll2, "Linux cooked v2"},
};

bool carries(const LinkCase& link, int version) {
  return !(link.link == Link::kIpv4 && version == 6) && !(link.link == Link::kIpv6 && version == 4);
}

quorin::test::UdpFlow flowOf(int version) {
  quorin::test::UdpFlow flow = quorin::test::testFlow(version, 40000, 5004);
  flow.trafficClass = 0xB9;  // DSCP 46, ECN 1.
  return flow;
}

// Parses the first `captured` bytes of `frame`, from a buffer that holds
// exactly them.
CapturedFrame parsePrefix(LinkLayer layer, const Bytes& frame, size_t captured, size_t wire) {
  const Bytes prefix(frame.begin(), frame.begin() + static_cast<long>(captured));
  CapturedFrame parsed = parseCapturedFrame(layer, prefix.data(), prefix.size(), wire);
  // The view must point into the buffer: rebase it onto `frame` for the caller.
  if (parsed.payload != nullptr) {
    EXPECT_GE(parsed.payload, prefix.data());
    EXPECT_LE(parsed.payload + parsed.payloadSize, prefix.data() + prefix.size());
    parsed.payload = frame.data() + (parsed.payload - prefix.data());
  }
  return parsed;
}

TEST(ProbeCaptureFrameTest, ReadsEveryLinkLayerDownToTheDatagram) {
  const Bytes payload = quorin::test::rtpPacket(0, 7, 160, 0x11223344, 33);
  for (const LinkCase& link : kLinks) {
    for (int version : {4, 6}) {
      if (!carries(link, version)) continue;
      SCOPED_TRACE(std::string(link.name) + ", IPv" + std::to_string(version));
      const quorin::test::UdpFlow flow = flowOf(version);
      const Bytes frame =
          quorin::test::framed(link.link, version, quorin::test::ipUdpPacket(flow, payload));
      const CapturedFrame parsed =
          parseCapturedFrame(link.layer, frame.data(), frame.size(), frame.size());
      ASSERT_EQ(FrameKind::kUdp, parsed.kind);
      EXPECT_EQ(version, parsed.source.version);
      EXPECT_EQ(0, memcmp(flow.source, parsed.source.address, version == 4 ? 4 : 16));
      EXPECT_EQ(0, memcmp(flow.destination, parsed.destination.address, version == 4 ? 4 : 16));
      EXPECT_EQ(40000, parsed.source.port);
      EXPECT_EQ(5004, parsed.destination.port);
      EXPECT_EQ(0xB9, parsed.trafficClass);
      EXPECT_EQ(frame.data() + frame.size() - payload.size(), parsed.payload);
      EXPECT_EQ(payload.size(), parsed.payloadSize);
      EXPECT_EQ(payload.size(), parsed.payloadWireSize);
    }
  }
}

// A frame cut anywhere by the snap length is truncated up to the end of its
// UDP header and a datagram with a shorter payload after it; the same bytes
// as a whole frame, with nothing cut, are malformed.
TEST(ProbeCaptureFrameTest, EveryCutIsTruncatedOrAShorterPayloadAndNeverMore) {
  const Bytes payload = quorin::test::rtpPacket(0, 7, 160, 0x11223344, 20);
  for (const LinkCase& link : kLinks) {
    for (int version : {4, 6}) {
      if (!carries(link, version)) continue;
      SCOPED_TRACE(std::string(link.name) + ", IPv" + std::to_string(version));
      const Bytes frame = quorin::test::framed(link.link, version,
                                               quorin::test::ipUdpPacket(flowOf(version), payload));
      const size_t headers = frame.size() - payload.size();
      for (size_t captured = 0; captured < frame.size(); ++captured) {
        SCOPED_TRACE("cut to " + std::to_string(captured) + " bytes");
        const CapturedFrame cut = parsePrefix(link.layer, frame, captured, frame.size());
        if (captured < headers) {
          EXPECT_EQ(FrameKind::kTruncated, cut.kind);
        } else {
          ASSERT_EQ(FrameKind::kUdp, cut.kind);
          EXPECT_EQ(frame.data() + headers, cut.payload);
          EXPECT_EQ(captured - headers, cut.payloadSize);
          EXPECT_EQ(payload.size(), cut.payloadWireSize);
        }
        EXPECT_EQ(FrameKind::kMalformed, parsePrefix(link.layer, frame, captured, captured).kind);
      }
    }
  }
}

Bytes ipv4(const Bytes& payload) { return quorin::test::ipUdpPacket(flowOf(4), payload); }

Bytes withIpv4Bytes(Bytes packet, size_t offset, std::vector<uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) packet[offset + i] = bytes[i];
  return packet;
}

// An IPv6 packet with one 8-byte extension header of type `type` before UDP;
// `extension[0]`, the next header, is set to UDP.
Bytes ipv6With(uint8_t type, std::vector<uint8_t> extension, const Bytes& payload) {
  Bytes packet = quorin::test::ipUdpPacket(flowOf(6), payload);
  extension[0] = 17;
  packet.insert(packet.begin() + 40, extension.begin(), extension.end());
  packet[6] = type;
  const size_t length = packet.size() - 40;
  packet[4] = static_cast<uint8_t>(length >> 8);
  packet[5] = static_cast<uint8_t>(length);
  return packet;
}

TEST(ProbeCaptureFrameTest, FragmentsOtherProtocolsAndBadLengthsAreToldApart) {
  const Bytes payload = quorin::test::rtpPacket(0, 7, 160, 0x11223344, 40);
  const Bytes udp4 = ipv4(payload);
  Bytes padded = udp4;
  padded.insert(padded.end(), 12, 0);  // An Ethernet trailer after the packet.
  // The fields in the order a row reads.
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding)
  const struct {
    const char* name;
    LinkLayer layer;
    Bytes frame;
    FrameKind kind;
  } cases[] = {
      {"IPv4, more fragments", LinkLayer::kRawIp, withIpv4Bytes(udp4, 6, {0x20, 0x00}),
       FrameKind::kFragment},
      {"IPv4, a later fragment", LinkLayer::kRawIp, withIpv4Bytes(udp4, 6, {0x00, 0x10}),
       FrameKind::kFragment},
      {"IPv4, TCP", LinkLayer::kRawIp, withIpv4Bytes(udp4, 9, {6}), FrameKind::kNotUdp},
      {"IPv4, a fragment of TCP", LinkLayer::kRawIp, withIpv4Bytes(udp4, 6, {0x20, 0, 64, 6}),
       FrameKind::kNotUdp},
      {"IPv6, first fragment", LinkLayer::kRawIp, ipv6With(44, {0, 0, 0, 1, 0, 0, 0, 9}, payload),
       FrameKind::kFragment},
      {"IPv6, a later fragment", LinkLayer::kRawIp,
       ipv6With(44, {0, 0, 0x01, 0x00, 0, 0, 0, 9}, payload), FrameKind::kFragment},
      {"IPv6, atomic fragment", LinkLayer::kRawIp, ipv6With(44, {0, 0, 0, 0, 0, 0, 0, 9}, payload),
       FrameKind::kUdp},
      {"IPv6, hop-by-hop options", LinkLayer::kRawIp,
       ipv6With(0, {0, 0, 1, 4, 0, 0, 0, 0}, payload), FrameKind::kUdp},
      {"IPv6, ESP", LinkLayer::kRawIp, ipv6With(50, {0, 0, 0, 0, 0, 0, 0, 0}, payload),
       FrameKind::kNotUdp},
      {"Ethernet, ARP", LinkLayer::kEthernet,
       withIpv4Bytes(quorin::test::framed(Link::kEthernet, 4, udp4), 12, {0x08, 0x06}),
       FrameKind::kNotUdp},
      {"Ethernet, an 802.3 length", LinkLayer::kEthernet,
       withIpv4Bytes(quorin::test::framed(Link::kEthernet, 4, udp4), 12, {0x00, 0x40}),
       FrameKind::kNotUdp},
      {"Ethernet, IPv6 in an IPv4 type", LinkLayer::kEthernet,
       quorin::test::framed(Link::kEthernet, 4, quorin::test::ipUdpPacket(flowOf(6), payload)),
       FrameKind::kMalformed},
      {"Ethernet, a trailer after the packet", LinkLayer::kEthernet,
       quorin::test::framed(Link::kEthernet, 4, padded), FrameKind::kUdp},
      {"raw, version 5", LinkLayer::kRawIp, withIpv4Bytes(udp4, 0, {0x55}), FrameKind::kNotUdp},
      {"null, an unknown family", LinkLayer::kNull,
       withIpv4Bytes(quorin::test::framed(Link::kNullLittleEndian, 4, udp4), 0, {7}),
       FrameKind::kNotUdp},
      {"IPv4, header length 4 words", LinkLayer::kRawIp, withIpv4Bytes(udp4, 0, {0x44}),
       FrameKind::kMalformed},
      {"IPv4, total length below its header", LinkLayer::kRawIp, withIpv4Bytes(udp4, 2, {0, 19}),
       FrameKind::kMalformed},
      {"IPv4, total length past the frame", LinkLayer::kRawIp, withIpv4Bytes(udp4, 2, {0x01, 0x00}),
       FrameKind::kMalformed},
      {"UDP length past the IP packet", LinkLayer::kRawIp, withIpv4Bytes(udp4, 24, {0x00, 0x40}),
       FrameKind::kMalformed},
      {"UDP length below its header", LinkLayer::kRawIp, withIpv4Bytes(udp4, 24, {0x00, 0x07}),
       FrameKind::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CapturedFrame parsed = parsePrefix(c.layer, c.frame, c.frame.size(), c.frame.size());
    EXPECT_EQ(c.kind, parsed.kind);
    if (parsed.kind == FrameKind::kUdp) {
      EXPECT_EQ(payload.size(), parsed.payloadSize);
    }
  }
}

Bytes packets(const std::vector<uint16_t>& sequences, size_t payloadSize, size_t lastSize,
              uint32_t ssrc = 0x11223344) {
  Bytes out;
  for (size_t i = 0; i < sequences.size(); ++i) {
    const bool last = i + 1 == sequences.size();
    const size_t size = last ? lastSize : payloadSize;
    const Bytes packet = quorin::test::rtpPacket(96, sequences[i], 9000, ssrc, size);
    out.insert(out.end(), packet.begin(), packet.end());
  }
  return out;
}

TEST(ProbeCaptureFrameTest, FindsThePacketsOfACoalescedDatagram) {
  Bytes ownSsrcInPayload = quorin::test::rtpPacket(96, 1, 0, 0x11223344, 100);
  const uint8_t ssrc[4] = {0x11, 0x22, 0x33, 0x44};
  memcpy(&ownSsrcInPayload[60], ssrc, 4);
  Bytes twoSources = packets({1, 2}, 100, 100);
  twoSources[112 + 11] ^= 1;
  Bytes shortLast = packets({1, 2}, 100, 100);
  shortLast.resize(112 + 11);
  // SSRC 0 in packets of silence: the SSRC's bytes fill every payload.
  Bytes silence = packets({300, 301, 302, 303, 304}, 320, 320, 0);
  for (size_t at = 0; at < silence.size(); at += 332) memset(&silence[at + 12], 0, 320);
  // A payload full of the next sequence number's low byte.
  Bytes nextNumber = packets({0x0101, 0x0102, 0x0103}, 200, 120);
  for (size_t at : {size_t{12}, size_t{224}}) memset(&nextNumber[at], 0x02, 200);
  // Every 4 bytes the SSRC again, with no header that follows.
  Bytes lookalikes(65000, 0);
  for (size_t at = 0; at + 12 <= lookalikes.size(); at += 4) memcpy(&lookalikes[at], ssrc, 4);
  lookalikes[0] = 0x80;
  lookalikes[8] = 0x11;
  const struct {
    const char* name;
    Bytes bytes;
    size_t segment;
  } cases[] = {
      {"ten packets of one size", packets({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1188, 1188), 1200},
      {"a shorter last packet", packets({7, 8, 9}, 500, 20), 512},
      {"across the sequence wrap", packets({65534, 65535, 0}, 160, 160), 172},
      {"headers only", packets({1, 2, 3}, 0, 0), 12},
      {"one packet", packets({1}, 1188, 1188), 0},
      {"its own SSRC in the payload", ownSsrcInPayload, 0},
      {"a sequence number skipped", packets({1, 3}, 100, 100), 0},
      {"a sequence number repeated", packets({1, 1}, 100, 100), 0},
      {"two sources", twoSources, 0},
      {"a last piece shorter than a header", shortLast, 0},
      {"a longer last packet", packets({1, 2}, 100, 101), 0},
      {"SSRCs without headers", lookalikes, 0},
      {"SSRC 0 in packets of silence", silence, 332},
      {"a payload full of the next number's low byte", nextNumber, 212},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.segment, coalescedRtpSegmentSize(c.bytes.data(), c.bytes.size()));
  }
}

}  // namespace
}  // namespace rtp_probe
