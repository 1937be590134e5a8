// SPDX-License-Identifier: Apache-2.0
#include "compare/scenarios/segmented_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorin {
namespace bench {
namespace compare {

SegmentedSender::SegmentedSender(uint16_t port, size_t segment)
    : mFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), mSegment(segment), mSegments(false) {
  sockaddr_in peer;
  memset(&peer, 0, sizeof(peer));
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.sin_port = htons(port);
  if (mFd < 0 || connect(mFd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0) {
    perror("segmented sender");
    abort();
  }
  const int size = static_cast<int>(segment);
  mSegments = segment != 0 && setsockopt(mFd, IPPROTO_UDP, UDP_SEGMENT, &size, sizeof(size)) == 0;
}

SegmentedSender::~SegmentedSender() { close(mFd); }

bool SegmentedSender::send(const std::vector<uint8_t>& bytes) const {
  if (mSegments) return sendDatagram(bytes.data(), bytes.size());
  const size_t segment = mSegment != 0 ? mSegment : bytes.size();
  for (size_t at = 0; at < bytes.size(); at += segment) {
    if (!sendDatagram(bytes.data() + at, std::min(segment, bytes.size() - at))) return false;
  }
  return true;
}

bool SegmentedSender::sendDatagram(const uint8_t* data, size_t size) const {
  return ::send(mFd, data, size, 0) == static_cast<ssize_t>(size);
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
