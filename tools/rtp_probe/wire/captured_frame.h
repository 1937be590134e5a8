// SPDX-License-Identifier: Apache-2.0
// One frame of a packet capture, read down to its UDP datagram: the link
// layer (Ethernet with its VLAN tags, Linux cooked headers, BSD loopback
// families, or none), then IPv4 or IPv6, then UDP. Every length is checked
// against the bytes the capture kept, so that nothing is read past them. A
// frame the capture's snap length cut short is told apart from one whose own
// lengths do not add up. IP fragments are recognised and not reassembled.
// Pure: the frame's bytes in, a view into them out.
#ifndef QUORIN_TOOLS_RTP_PROBE_WIRE_CAPTURED_FRAME_H
#define QUORIN_TOOLS_RTP_PROBE_WIRE_CAPTURED_FRAME_H

#include <cstddef>
#include <cstdint>

namespace rtp_probe {

// The link layers read, whatever number a capture format gives them.
enum class LinkLayer {
  kNull,       // A 4-byte address family in the capturing host's byte order.
  kLoop,       // The same in network byte order.
  kEthernet,   // With any number of 802.1Q / 802.1ad tags.
  kRawIp,      // No link header: IPv4 or IPv6 by the version nibble.
  kIpv4,       // No link header, IPv4 only.
  kIpv6,       // No link header, IPv6 only.
  kLinuxSll,   // Linux cooked header, 16 bytes.
  kLinuxSll2,  // Linux cooked header, version 2, 20 bytes.
};

enum class FrameKind {
  kUdp,        // A UDP datagram; its payload may have been cut by the snap length.
  kFragment,   // A piece of a fragmented IP packet: counted, not reassembled.
  kNotUdp,     // Not IP, or IP carrying something else.
  kTruncated,  // Cut by the snap length before the UDP payload begins.
  kMalformed,  // A header whose lengths do not fit the frame.
};

struct FrameAddress {
  int version = 0;           // 4 or 6.
  uint8_t address[16] = {};  // Network byte order; IPv4 in the first 4 bytes.
  uint16_t port = 0;
  // The interface a link-local IPv6 address is on, where a socket said; 0
  // when none (a capture's addresses carry none).
  uint32_t scope = 0;
};

struct CapturedFrame {
  FrameKind kind = FrameKind::kMalformed;
  // The fields below are set for kUdp only.
  FrameAddress source;
  FrameAddress destination;
  uint8_t trafficClass = 0;  // IPv4 TOS or IPv6 traffic class: DSCP and ECN.
  const uint8_t* payload = nullptr;
  size_t payloadSize = 0;      // The payload's bytes in the capture.
  size_t payloadWireSize = 0;  // Its length on the wire, by the UDP header.
};

// `data` holds the `capturedSize` bytes the capture kept of a frame that was
// `wireSize` bytes long (less than `capturedSize` is taken as `capturedSize`).
CapturedFrame parseCapturedFrame(LinkLayer link, const uint8_t* data, size_t capturedSize,
                                 size_t wireSize);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_WIRE_CAPTURED_FRAME_H
