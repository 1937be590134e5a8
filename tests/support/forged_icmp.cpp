// SPDX-License-Identifier: Apache-2.0
#include "support/forged_icmp.h"

#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorin {
namespace test {
namespace {

uint16_t internetChecksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2)
    sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2 != 0) sum += static_cast<uint32_t>(data[length - 1] << 8);
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

// The start of the datagram the report is about: its UDP header, from the
// victim to the peer.
void putUdpHeader(uint8_t* at, uint16_t victimPort, uint16_t peerPort) {
  udphdr udp;
  memset(&udp, 0, sizeof(udp));
  udp.source = htons(victimPort);
  udp.dest = htons(peerPort);
  udp.len = htons(sizeof(udp));
  memcpy(at, &udp, sizeof(udp));
}

}  // namespace

ForgedPortUnreachable::ForgedPortUnreachable(Family family, uint16_t victimPort, uint16_t peerPort)
    : mFamily(family) {
  const bool v6 = family == Family::kV6;
  const int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  mFd = socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (mFd < 0) {
    mSkipReason = std::string("a raw ICMP socket needs CAP_NET_RAW: ") + strerror(errno);
    return;
  }
  if (v6) {
    // The kernel fills the ICMPv6 checksum, over its own pseudo-header.
    icmp6_hdr report;
    memset(&report, 0, sizeof(report));
    report.icmp6_type = ICMP6_DST_UNREACH;
    report.icmp6_code = ICMP6_DST_UNREACH_NOPORT;
    ip6_hdr inner;
    memset(&inner, 0, sizeof(inner));
    inner.ip6_vfc = 0x60;
    inner.ip6_plen = htons(sizeof(udphdr));
    inner.ip6_nxt = IPPROTO_UDP;
    inner.ip6_hlim = 64;
    inner.ip6_src = in6addr_loopback;
    inner.ip6_dst = in6addr_loopback;
    memcpy(mPacket, &report, sizeof(report));
    memcpy(mPacket + sizeof(report), &inner, sizeof(inner));
    putUdpHeader(mPacket + sizeof(report) + sizeof(inner), victimPort, peerPort);
    mLength = sizeof(report) + sizeof(inner) + sizeof(udphdr);
    return;
  }
  icmphdr report;
  memset(&report, 0, sizeof(report));
  report.type = ICMP_DEST_UNREACH;
  report.code = ICMP_PORT_UNREACH;
  iphdr inner;
  memset(&inner, 0, sizeof(inner));
  inner.version = 4;
  inner.ihl = sizeof(inner) / 4;
  inner.tot_len = htons(sizeof(inner) + sizeof(udphdr));
  inner.ttl = 64;
  inner.protocol = IPPROTO_UDP;
  inner.saddr = htonl(INADDR_LOOPBACK);
  inner.daddr = htonl(INADDR_LOOPBACK);
  inner.check = internetChecksum(reinterpret_cast<const uint8_t*>(&inner), sizeof(inner));
  memcpy(mPacket, &report, sizeof(report));
  memcpy(mPacket + sizeof(report), &inner, sizeof(inner));
  putUdpHeader(mPacket + sizeof(report) + sizeof(inner), victimPort, peerPort);
  mLength = sizeof(report) + sizeof(inner) + sizeof(udphdr);
  const uint16_t checksum = internetChecksum(mPacket, mLength);
  memcpy(mPacket + offsetof(icmphdr, checksum), &checksum, sizeof(checksum));
}

ForgedPortUnreachable::~ForgedPortUnreachable() {
  if (mFd >= 0) close(mFd);
}

bool ForgedPortUnreachable::send() const {
  sockaddr_storage to;
  memset(&to, 0, sizeof(to));
  socklen_t length;
  if (mFamily == Family::kV6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    length = sizeof(*v6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(*v4);
  }
  return sendto(mFd, mPacket, mLength, 0, reinterpret_cast<sockaddr*>(&to), length) ==
         static_cast<ssize_t>(mLength);
}

}  // namespace test
}  // namespace quorin
