// SPDX-License-Identifier: Apache-2.0
// Frames and capture files built byte by byte, for the link types a test
// cannot capture here (BSD loopback, raw IP, VLAN tags) and for damaged
// files: IPv4 / IPv6 with UDP under any of the link headers analyze reads,
// written as pcap (microsecond or nanosecond) or pcapng records.
#ifndef QUORIN_TESTS_PROBE_CAPTURE_BYTES_H
#define QUORIN_TESTS_PROBE_CAPTURE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorin {
namespace test {

using Bytes = std::vector<uint8_t>;

struct UdpFlow {
  int version = 4;  // 4 or 6.
  uint8_t source[16] = {};
  uint8_t destination[16] = {};
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  uint8_t trafficClass = 0;
};

// From 127.0.0.1 (::1) to 127.0.0.2 (::2).
UdpFlow testFlow(int version, uint16_t sourcePort, uint16_t destinationPort);

// An RTP packet: a 12-byte header and `payloadSize` bytes of 0xD5 (PCMU silence).
Bytes rtpPacket(uint8_t payloadType, uint16_t sequence, uint32_t timestamp, uint32_t ssrc,
                size_t payloadSize = 160);

// An IP packet carrying `payload` in UDP, checksums filled in.
Bytes ipUdpPacket(const UdpFlow& flow, const Bytes& payload);

enum class Link {
  kNullLittleEndian,
  kNullBigEndian,
  kLoop,
  kEthernet,
  kEthernetTwoVlanTags,  // 802.1ad outer tag, 802.1Q inner.
  kRaw,
  kIpv4,  // The IPv4-only raw link type.
  kIpv6,
  kLinuxSll,
  kLinuxSll2,
};

// The LINKTYPE_ number the file formats carry for `link`.
uint32_t linkTypeNumber(Link link);
// `ipPacket` (of IP `version`) behind the link header of `link`.
Bytes framed(Link link, int version, const Bytes& ipPacket);

struct Record {
  int64_t timeNs = 0;       // Since the epoch.
  Bytes frame;              // What the capture kept.
  uint32_t wireLength = 0;  // On the wire; 0: the frame's size.
};

// A whole pcap file: header and records, in this host's byte order.
Bytes pcapFile(uint32_t linkType, const std::vector<Record>& records, bool nanoseconds = true,
               uint32_t snapLength = 262144);
// A pcapng file: section header, one interface (nanosecond timestamps), an
// enhanced packet block per record.
Bytes pcapngFile(uint32_t linkType, const std::vector<Record>& records,
                 uint32_t snapLength = 262144);

// A file of the test's own that removes itself.
class TemporaryFile {
 public:
  explicit TemporaryFile(const Bytes& bytes);
  TemporaryFile();  // Empty, for a program to write.
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
};

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_PROBE_CAPTURE_BYTES_H
