// SPDX-License-Identifier: Apache-2.0
#include "capture_bytes.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace quorin {
namespace test {
namespace {

void putBig(Bytes* out, uint64_t value, size_t bytes) {
  for (size_t i = bytes; i > 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * (i - 1))));
}

// In this host's byte order, as capture files are written.
void putHost(Bytes* out, uint64_t value, size_t bytes) {
  uint8_t raw[8];
  if (bytes == 2) {
    const auto v = static_cast<uint16_t>(value);
    memcpy(raw, &v, 2);
  } else if (bytes == 4) {
    const auto v = static_cast<uint32_t>(value);
    memcpy(raw, &v, 4);
  } else {
    memcpy(raw, &value, 8);
  }
  out->insert(out->end(), raw, raw + bytes);
}

void append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

uint32_t sumOf(const uint8_t* data, size_t size, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2 == 1) sum += static_cast<uint32_t>(data[size - 1] << 8);
  return sum;
}

uint16_t folded(uint32_t sum) {
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

Bytes udpSegment(const UdpFlow& flow, const Bytes& payload) {
  Bytes udp;
  putBig(&udp, flow.sourcePort, 2);
  putBig(&udp, flow.destinationPort, 2);
  putBig(&udp, 8 + payload.size(), 2);
  putBig(&udp, 0, 2);
  append(&udp, payload);
  // The pseudo-header's addresses, protocol and length.
  const size_t addressSize = flow.version == 4 ? 4 : 16;
  uint32_t sum = sumOf(flow.source, addressSize);
  sum = sumOf(flow.destination, addressSize, sum);
  sum += 17 + static_cast<uint32_t>(udp.size());
  uint16_t checksum = folded(sumOf(udp.data(), udp.size(), sum));
  if (checksum == 0) checksum = 0xFFFF;
  udp[6] = static_cast<uint8_t>(checksum >> 8);
  udp[7] = static_cast<uint8_t>(checksum);
  return udp;
}

void putEtherHeader(Bytes* out, uint16_t type) {
  const Bytes addresses = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1};
  append(out, addresses);
  putBig(out, type, 2);
}

uint16_t etherTypeOf(int version) { return version == 4 ? 0x0800 : 0x86DD; }

void putSllAddress(Bytes* out) {
  putBig(out, 6, 2);  // Address length.
  const Bytes address = {0x02, 0, 0, 0, 0, 1, 0, 0};
  append(out, address);
}

}  // namespace

UdpFlow testFlow(int version, uint16_t sourcePort, uint16_t destinationPort) {
  UdpFlow flow;
  flow.version = version;
  if (version == 4) {
    const uint8_t from[4] = {127, 0, 0, 1};
    const uint8_t to[4] = {127, 0, 0, 2};
    memcpy(flow.source, from, 4);
    memcpy(flow.destination, to, 4);
  } else {
    flow.source[15] = 1;
    flow.destination[15] = 2;
  }
  flow.sourcePort = sourcePort;
  flow.destinationPort = destinationPort;
  return flow;
}

Bytes rtpPacket(uint8_t payloadType, uint16_t sequence, uint32_t timestamp, uint32_t ssrc,
                size_t payloadSize) {
  Bytes packet = {0x80, payloadType};
  putBig(&packet, sequence, 2);
  putBig(&packet, timestamp, 4);
  putBig(&packet, ssrc, 4);
  packet.insert(packet.end(), payloadSize, 0xD5);
  return packet;
}

Bytes ipUdpPacket(const UdpFlow& flow, const Bytes& payload) {
  const Bytes udp = udpSegment(flow, payload);
  Bytes ip;
  if (flow.version == 4) {
    ip = {0x45, flow.trafficClass};
    putBig(&ip, 20 + udp.size(), 2);
    putBig(&ip, 0x1234, 2);  // Identification.
    putBig(&ip, 0x4000, 2);  // Don't fragment.
    ip.push_back(64);
    ip.push_back(17);
    putBig(&ip, 0, 2);
    ip.insert(ip.end(), flow.source, flow.source + 4);
    ip.insert(ip.end(), flow.destination, flow.destination + 4);
    const uint16_t checksum = folded(sumOf(ip.data(), ip.size()));
    ip[10] = static_cast<uint8_t>(checksum >> 8);
    ip[11] = static_cast<uint8_t>(checksum);
  } else {
    putBig(&ip, 0x60000000u | static_cast<uint32_t>(flow.trafficClass) << 20, 4);
    putBig(&ip, udp.size(), 2);
    ip.push_back(17);
    ip.push_back(64);
    ip.insert(ip.end(), flow.source, flow.source + 16);
    ip.insert(ip.end(), flow.destination, flow.destination + 16);
  }
  append(&ip, udp);
  return ip;
}

uint32_t linkTypeNumber(Link link) {
  switch (link) {
    case Link::kNullLittleEndian:
    case Link::kNullBigEndian:
      return 0;
    case Link::kLoop:
      return 108;
    case Link::kEthernet:
    case Link::kEthernetTwoVlanTags:
      return 1;
    case Link::kRaw:
      return 101;
    case Link::kIpv4:
      return 228;
    case Link::kIpv6:
      return 229;
    case Link::kLinuxSll:
      return 113;
    case Link::kLinuxSll2:
      return 276;
  }
  throw std::logic_error("no such link");
}

Bytes framed(Link link, int version, const Bytes& ipPacket) {
  Bytes frame;
  // AF_INET6 as Linux (10) and as FreeBSD (28) number it.
  const uint32_t family = version == 4 ? 2 : (link == Link::kNullLittleEndian ? 10 : 28);
  switch (link) {
    case Link::kNullLittleEndian:
      for (size_t i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(family >> (8 * i)));
      break;
    case Link::kNullBigEndian:
    case Link::kLoop:
      putBig(&frame, family, 4);
      break;
    case Link::kEthernet:
      putEtherHeader(&frame, etherTypeOf(version));
      break;
    case Link::kEthernetTwoVlanTags:
      putEtherHeader(&frame, 0x88A8);
      putBig(&frame, 0x0064, 2);  // Outer VLAN 100.
      putBig(&frame, 0x8100, 2);
      putBig(&frame, 0x2007, 2);  // Priority 1, inner VLAN 7.
      putBig(&frame, etherTypeOf(version), 2);
      break;
    case Link::kRaw:
    case Link::kIpv4:
    case Link::kIpv6:
      break;
    case Link::kLinuxSll:
      putBig(&frame, 0, 2);  // Sent to us.
      putBig(&frame, 1, 2);  // ARPHRD_ETHER.
      putSllAddress(&frame);
      putBig(&frame, etherTypeOf(version), 2);
      break;
    case Link::kLinuxSll2:
      putBig(&frame, etherTypeOf(version), 2);
      putBig(&frame, 0, 2);
      putBig(&frame, 1, 4);  // Interface index.
      putBig(&frame, 1, 2);  // ARPHRD_ETHER.
      frame.push_back(0);    // Sent to us.
      frame.push_back(6);
      frame.insert(frame.end(), {0x02, 0, 0, 0, 0, 1, 0, 0});
      break;
  }
  append(&frame, ipPacket);
  return frame;
}

Bytes pcapFile(uint32_t linkType, const std::vector<Record>& records, bool nanoseconds,
               uint32_t snapLength) {
  Bytes file;
  putHost(&file, nanoseconds ? 0xA1B23C4D : 0xA1B2C3D4, 4);
  putHost(&file, 2, 2);
  putHost(&file, 4, 2);
  putHost(&file, 0, 8);  // Time zone and accuracy.
  putHost(&file, snapLength, 4);
  putHost(&file, linkType, 4);
  for (const Record& record : records) {
    const int64_t unit = nanoseconds ? 1 : 1000;
    putHost(&file, static_cast<uint64_t>(record.timeNs / 1000000000), 4);
    putHost(&file, static_cast<uint64_t>(record.timeNs % 1000000000 / unit), 4);
    putHost(&file, record.frame.size(), 4);
    putHost(&file, record.wireLength != 0 ? record.wireLength : record.frame.size(), 4);
    append(&file, record.frame);
  }
  return file;
}

Bytes pcapngFile(uint32_t linkType, const std::vector<Record>& records, uint32_t snapLength) {
  Bytes file;
  // Section header block.
  putHost(&file, 0x0A0D0D0A, 4);
  putHost(&file, 28, 4);
  putHost(&file, 0x1A2B3C4D, 4);
  putHost(&file, 1, 2);
  putHost(&file, 0, 2);
  putHost(&file, UINT64_MAX, 8);  // Section length unknown.
  putHost(&file, 28, 4);
  // Interface description block, with if_tsresol 9: nanoseconds.
  putHost(&file, 1, 4);
  putHost(&file, 32, 4);
  putHost(&file, linkType, 2);
  putHost(&file, 0, 2);
  putHost(&file, snapLength, 4);
  putHost(&file, 9, 2);
  putHost(&file, 1, 2);
  file.insert(file.end(), {9, 0, 0, 0});
  putHost(&file, 0, 4);  // End of options.
  putHost(&file, 32, 4);
  for (const Record& record : records) {
    const size_t padded = (record.frame.size() + 3) / 4 * 4;
    const size_t length = 32 + padded;
    putHost(&file, 6, 4);
    putHost(&file, length, 4);
    putHost(&file, 0, 4);  // Interface 0.
    const auto stamp = static_cast<uint64_t>(record.timeNs);
    putHost(&file, stamp >> 32, 4);
    putHost(&file, stamp & 0xFFFFFFFF, 4);
    putHost(&file, record.frame.size(), 4);
    putHost(&file, record.wireLength != 0 ? record.wireLength : record.frame.size(), 4);
    append(&file, record.frame);
    file.insert(file.end(), padded - record.frame.size(), 0);
    putHost(&file, length, 4);
  }
  return file;
}

TemporaryFile::TemporaryFile() {
  char pattern[] = "/tmp/rtp-probe-capture-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  mPath = pattern;
}

TemporaryFile::TemporaryFile(const Bytes& bytes) : TemporaryFile() {
  const int fd = open(mPath.c_str(), O_WRONLY | O_TRUNC);
  size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  if (fd >= 0) close(fd);
  if (done != bytes.size()) throw std::runtime_error("writing " + mPath + " failed");
}

TemporaryFile::~TemporaryFile() { unlink(mPath.c_str()); }

}  // namespace test
}  // namespace quorin
