#include "support/udp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quorin {
namespace test {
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

}  // namespace

const char* familyName(Family family) { return family == Family::kV4 ? "IPv4" : "IPv6"; }

int addressFamily(Family family) { return family == Family::kV4 ? AF_INET : AF_INET6; }

UdpPeer::UdpPeer(Family family, bool recordTrafficClass) : mFd(-1), mPort(0), mFamily(family) {
  mFd = socket(addressFamily(family), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (mFd < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
  sockaddr_storage local;
  socklen_t length = loopbackAddress(family, 0, &local);
  if (bind(mFd, reinterpret_cast<sockaddr*>(&local), length) != 0) {
    throw std::runtime_error(std::string("bind: ") + strerror(errno));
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

long UdpPeer::sendTo(uint16_t port, const void* data, size_t size) {
  sockaddr_storage peer;
  socklen_t length = loopbackAddress(mFamily, port, &peer);
  return static_cast<long>(
      sendto(mFd, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&peer), length));
}

void UdpPeer::connectTo(uint16_t port) {
  sockaddr_storage peer;
  socklen_t length = loopbackAddress(mFamily, port, &peer);
  if (connect(mFd, reinterpret_cast<sockaddr*>(&peer), length) != 0) {
    throw std::runtime_error(std::string("connect: ") + strerror(errno));
  }
}

void setLoopback(uint8_t (&ip)[16], Family family) {
  testkit::setLoopbackAddress(ip, addressFamily(family));
}

Sock_param loopbackParam(Family family, uint16_t peerPort, uint16_t localPort) {
  return testkit::loopbackRecord(addressFamily(family), peerPort, localPort);
}

int intOption(int fd, int level, int option) {
  int value = 0;
  socklen_t length = sizeof(value);
  if (getsockopt(fd, level, option, &value, &length) != 0) return -1;
  return value;
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // namespace test
}  // namespace quorin
