// SPDX-License-Identifier: Apache-2.0
#include "wire/captured_frame.h"

#include "wire/byte_order.h"

#include <algorithm>
#include <cstring>

namespace rtp_probe {
namespace {

constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr uint16_t kEtherTypeQinQ = 0x88A8;
constexpr uint16_t kEtherTypeQinQLegacy = 0x9100;

constexpr size_t kEthernetHeaderSize = 14;
constexpr size_t kVlanTagSize = 4;
constexpr size_t kSllHeaderSize = 16;
constexpr size_t kSllProtocolOffset = 14;
constexpr size_t kSll2HeaderSize = 20;
constexpr size_t kFamilyHeaderSize = 4;
constexpr size_t kIpv4MinHeaderSize = 20;
constexpr size_t kIpv6HeaderSize = 40;
constexpr size_t kUdpHeaderSize = 8;

constexpr uint8_t kProtocolUdp = 17;
constexpr uint8_t kIpv6HopByHop = 0;
constexpr uint8_t kIpv6Routing = 43;
constexpr uint8_t kIpv6Fragment = 44;
constexpr uint8_t kIpv6DestinationOptions = 60;
constexpr size_t kIpv6FragmentHeaderSize = 8;

constexpr uint16_t kIpv4MoreFragments = 0x2000;
constexpr uint16_t kIpv4FragmentOffset = 0x1FFF;

// The address families BSD loopback headers carry: AF_INET is 2 everywhere,
// AF_INET6 differs between the systems that write such captures.
constexpr uint32_t kFamilyInet = 2;
constexpr uint32_t kFamiliesInet6[] = {10, 24, 28, 30};

// The bytes of a frame from some header on, `size` of them in the capture;
// `cut` when the snap length lost the frame's tail.
struct Bytes {
  const uint8_t* data;
  size_t size;
  bool cut;

  Bytes from(size_t offset) const { return Bytes{data + offset, size - offset, cut}; }
};

CapturedFrame kindOnly(FrameKind kind) {
  CapturedFrame frame;
  frame.kind = kind;
  return frame;
}

// What a header that needs more bytes than are left is: cut by the snap
// length, or a frame whose lengths do not add up.
CapturedFrame tooShort(const Bytes& bytes) {
  return kindOnly(bytes.cut ? FrameKind::kTruncated : FrameKind::kMalformed);
}

FrameAddress addressAt(int version, const uint8_t* address, const uint8_t* port) {
  FrameAddress out;
  out.version = version;
  memcpy(out.address, address, version == 4 ? 4 : 16);
  out.port = get16(port);
  return out;
}

// `bytes` starts at the UDP header and holds what was captured of the IP
// payload, which was `ipPayloadWireSize` bytes on the wire.
CapturedFrame readUdp(const Bytes& bytes, size_t ipPayloadWireSize, int version,
                      const uint8_t* sourceAddress, const uint8_t* destinationAddress) {
  if (bytes.size < kUdpHeaderSize) return tooShort(bytes);
  const size_t length = get16(bytes.data + 4);
  if (length < kUdpHeaderSize || length > ipPayloadWireSize) {
    return kindOnly(FrameKind::kMalformed);
  }
  CapturedFrame frame;
  frame.kind = FrameKind::kUdp;
  frame.source = addressAt(version, sourceAddress, bytes.data);
  frame.destination = addressAt(version, destinationAddress, bytes.data + 2);
  frame.payload = bytes.data + kUdpHeaderSize;
  frame.payloadWireSize = length - kUdpHeaderSize;
  frame.payloadSize = std::min(bytes.size - kUdpHeaderSize, frame.payloadWireSize);
  return frame;
}

// The end of an IP packet `wireLength` bytes long: the bytes it has in the
// capture, or nothing when it claims more than an uncut frame holds.
bool clampToPacket(Bytes* bytes, size_t wireLength) {
  if (wireLength > bytes->size) return bytes->cut;
  bytes->size = wireLength;
  return true;
}

CapturedFrame readIpv4(Bytes bytes) {
  if (bytes.size < kIpv4MinHeaderSize) return tooShort(bytes);
  const uint8_t* header = bytes.data;
  if ((header[0] >> 4) != 4) return kindOnly(FrameKind::kMalformed);
  const size_t headerSize = 4 * static_cast<size_t>(header[0] & 0x0F);
  const size_t totalLength = get16(header + 2);
  if (headerSize < kIpv4MinHeaderSize || totalLength < headerSize) {
    return kindOnly(FrameKind::kMalformed);
  }
  if (bytes.size < headerSize) return tooShort(bytes);
  if (header[9] != kProtocolUdp) return kindOnly(FrameKind::kNotUdp);
  const uint16_t fragment = get16(header + 6);
  if ((fragment & (kIpv4MoreFragments | kIpv4FragmentOffset)) != 0) {
    return kindOnly(FrameKind::kFragment);
  }
  if (!clampToPacket(&bytes, totalLength)) return kindOnly(FrameKind::kMalformed);
  CapturedFrame frame =
      readUdp(bytes.from(headerSize), totalLength - headerSize, 4, header + 12, header + 16);
  frame.trafficClass = header[1];
  return frame;
}

// Past the extension headers that may come before UDP; a fragment header
// that is not the whole packet (RFC 6946's atomic fragment) makes it a
// fragment. Each step moves on by at least 8 bytes, so the walk ends.
CapturedFrame readIpv6(Bytes bytes) {
  if (bytes.size < kIpv6HeaderSize) return tooShort(bytes);
  const uint8_t* header = bytes.data;
  if ((header[0] >> 4) != 6) return kindOnly(FrameKind::kMalformed);
  const size_t wireLength = kIpv6HeaderSize + get16(header + 4);
  if (!clampToPacket(&bytes, wireLength)) return kindOnly(FrameKind::kMalformed);
  uint8_t next = header[6];
  size_t offset = kIpv6HeaderSize;
  for (;;) {
    if (next == kProtocolUdp) break;
    const bool extension =
        next == kIpv6HopByHop || next == kIpv6Routing || next == kIpv6DestinationOptions;
    if (!extension && next != kIpv6Fragment) return kindOnly(FrameKind::kNotUdp);
    if (bytes.size < offset + 2) return tooShort(bytes);
    const uint8_t following = bytes.data[offset];
    if (next == kIpv6Fragment) {
      if (bytes.size < offset + kIpv6FragmentHeaderSize) return tooShort(bytes);
      const uint16_t place = get16(bytes.data + offset + 2);
      if ((place & 0xFFF9) != 0) {
        return kindOnly(following == kProtocolUdp ? FrameKind::kFragment : FrameKind::kNotUdp);
      }
      offset += kIpv6FragmentHeaderSize;
    } else {
      offset += 8 * (static_cast<size_t>(bytes.data[offset + 1]) + 1);
    }
    next = following;
    if (offset > bytes.size) return tooShort(bytes);
  }
  CapturedFrame frame =
      readUdp(bytes.from(offset), wireLength - offset, 6, header + 8, header + 24);
  frame.trafficClass = static_cast<uint8_t>(((header[0] & 0x0F) << 4) | (header[1] >> 4));
  return frame;
}

CapturedFrame readIpByVersion(const Bytes& bytes) {
  if (bytes.size < 1) return tooShort(bytes);
  switch (bytes.data[0] >> 4) {
    case 4:
      return readIpv4(bytes);
    case 6:
      return readIpv6(bytes);
    default:
      return kindOnly(FrameKind::kNotUdp);
  }
}

// `type` is the EtherType of what `bytes` holds, VLAN tags included. An
// 802.3 length in its place, like any type but IP's, is no UDP.
CapturedFrame readEtherType(uint16_t type, Bytes bytes) {
  while (type == kEtherTypeVlan || type == kEtherTypeQinQ || type == kEtherTypeQinQLegacy) {
    if (bytes.size < kVlanTagSize) return tooShort(bytes);
    type = get16(bytes.data + 2);
    bytes = bytes.from(kVlanTagSize);
  }
  if (type == kEtherTypeIpv4) return readIpv4(bytes);
  if (type == kEtherTypeIpv6) return readIpv6(bytes);
  return kindOnly(FrameKind::kNotUdp);
}

CapturedFrame readFamily(uint32_t family, const Bytes& bytes) {
  if (family == kFamilyInet) return readIpv4(bytes);
  for (uint32_t inet6 : kFamiliesInet6) {
    if (family == inet6) return readIpv6(bytes);
  }
  return kindOnly(FrameKind::kNotUdp);
}

// The capturing host's byte order is not recorded: a family is a small
// number, so the order that gives one is the right one.
uint32_t familyInEitherOrder(const uint8_t* field) {
  uint32_t littleEndian = 0;
  for (size_t i = kFamilyHeaderSize; i > 0; --i) littleEndian = (littleEndian << 8) | field[i - 1];
  return littleEndian <= 0xFFFF ? littleEndian : get32(field);
}

}  // namespace

CapturedFrame parseCapturedFrame(LinkLayer link, const uint8_t* data, size_t capturedSize,
                                 size_t wireSize) {
  const Bytes bytes{data, capturedSize, capturedSize < wireSize};
  switch (link) {
    case LinkLayer::kNull:
    case LinkLayer::kLoop:
      if (bytes.size < kFamilyHeaderSize) return tooShort(bytes);
      return readFamily(link == LinkLayer::kLoop ? get32(data) : familyInEitherOrder(data),
                        bytes.from(kFamilyHeaderSize));
    case LinkLayer::kEthernet:
      if (bytes.size < kEthernetHeaderSize) return tooShort(bytes);
      return readEtherType(get16(data + 12), bytes.from(kEthernetHeaderSize));
    case LinkLayer::kRawIp:
      return readIpByVersion(bytes);
    case LinkLayer::kIpv4:
      return readIpv4(bytes);
    case LinkLayer::kIpv6:
      return readIpv6(bytes);
    case LinkLayer::kLinuxSll:
      if (bytes.size < kSllHeaderSize) return tooShort(bytes);
      return readEtherType(get16(data + kSllProtocolOffset), bytes.from(kSllHeaderSize));
    case LinkLayer::kLinuxSll2:
      if (bytes.size < kSll2HeaderSize) return tooShort(bytes);
      return readEtherType(get16(data), bytes.from(kSll2HeaderSize));
  }
  return kindOnly(FrameKind::kNotUdp);
}

}  // namespace rtp_probe
