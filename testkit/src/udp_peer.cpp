// SPDX-License-Identifier: Apache-2.0
#include "testkit/udp_peer.h"

#include "testkit/loopback_record.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quorin {
namespace testkit {
namespace {

socklen_t loopbackAddress(Family family, uint16_t port, sockaddr_storage* storage) {
  memset(storage, 0, sizeof(*storage));
  if (family == Family::kV4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  v6->sin6_addr = in6addr_loopback;
  return sizeof(sockaddr_in6);
}

[[noreturn]] void fail(const char* call, int error) {
  throw std::runtime_error(std::string(call) + ": " + strerror(error));
}

unsigned long inodeOf(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return 0;
  return static_cast<unsigned long>(status.st_ino);
}

// The last column of /proc/net/udp{,6} counts the socket's drops; the row is
// found by the socket's inode (tenth column).
long dropsFromProcTable(const char* table, unsigned long inode) {
  std::ifstream file(table);
  std::string line;
  std::getline(file, line);  // header
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string column[13];
    for (auto& value : column) fields >> value;
    if (std::strtoul(column[9].c_str(), nullptr, 10) == inode) {
      return std::strtol(column[12].c_str(), nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

UdpPeer::UdpPeer(Family family, bool recordTrafficClass) : mFd(-1), mPort(0), mFamily(family) {
  mFd = socket(addressFamily(family), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (mFd < 0) fail("socket", errno);
  sockaddr_storage local;
  socklen_t length = loopbackAddress(family, 0, &local);
  if (bind(mFd, reinterpret_cast<sockaddr*>(&local), length) != 0) {
    const int error = errno;
    close(mFd);
    fail("bind", error);
  }
  mPort = localPortOf(mFd);
  if (recordTrafficClass) {
    int on = 1;
    if (family == Family::kV4) {
      setsockopt(mFd, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on));
    } else {
      setsockopt(mFd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof(on));
    }
  }
}

UdpPeer::~UdpPeer() {
  if (mFd >= 0) close(mFd);
}

std::optional<Datagram> UdpPeer::receive(std::chrono::milliseconds timeout) {
  pollfd waitSet{mFd, POLLIN, 0};
  if (poll(&waitSet, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  Datagram datagram;
  datagram.bytes.resize(65536);
  iovec vector{datagram.bytes.data(), datagram.bytes.size()};
  alignas(cmsghdr) char control[256];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t received = recvmsg(mFd, &message, MSG_DONTWAIT);
  if (received < 0) return std::nullopt;
  datagram.bytes.resize(static_cast<size_t>(received));
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TOS) {
      datagram.trafficClass = *reinterpret_cast<const uint8_t*>(CMSG_DATA(header));
    } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_TCLASS) {
      int value = 0;
      memcpy(&value, CMSG_DATA(header), sizeof(value));
      datagram.trafficClass = value;
    }
  }
  return datagram;
}

long UdpPeer::sendTo(uint16_t port, const void* data, size_t size) const {
  sockaddr_storage peer;
  socklen_t length = loopbackAddress(mFamily, port, &peer);
  return static_cast<long>(
      sendto(mFd, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&peer), length));
}

void UdpPeer::connectTo(uint16_t port) {
  sockaddr_storage peer;
  socklen_t length = loopbackAddress(mFamily, port, &peer);
  if (connect(mFd, reinterpret_cast<sockaddr*>(&peer), length) != 0) fail("connect", errno);
}

void UdpPeer::growReceiveBuffer(int bytes) {
  // The forced variant ignores the system's ceiling but needs privilege.
  if (setsockopt(mFd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) == 0) return;
  setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

long UdpPeer::drops() const {
  // A released descriptor may have been moved (dup2) or closed by its new
  // owner; only an owned one can be looked up.
  if (mFd < 0) return -1;
  return dropsFromProcTable(mFamily == Family::kV6 ? "/proc/net/udp6" : "/proc/net/udp",
                            inodeOf(mFd));
}

int UdpPeer::release() {
  const int fd = mFd;
  mFd = -1;
  return fd;
}

}  // namespace testkit
}  // namespace quorin
