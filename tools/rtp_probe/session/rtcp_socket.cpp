// SPDX-License-Identifier: Apache-2.0
#include "session/rtcp_socket.h"

#include "session/clock.h"
#include "session/probe_socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rtp_probe {
namespace {

// The largest UDP payload: a compound of any size a peer sends is read whole.
constexpr size_t kLargestDatagram = 65535;

bool markSocket(int fd, int family, int typeOfService) {
  const int level = family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int option = family == AF_INET6 ? IPV6_TCLASS : IP_TOS;
  return setsockopt(fd, level, option, &typeOfService, sizeof(typeOfService)) == 0;
}

}  // namespace

std::unique_ptr<RtcpSocket> RtcpSocket::open(const Endpoint& local, std::optional<Endpoint> peer,
                                             int typeOfService, std::string* problem) {
  const int fd = bindUdpSocket(local, problem);
  if (fd < 0) return nullptr;
  if (!markSocket(fd, local.family, typeOfService)) {
    *problem = std::string("RTCP socket: type of service: ") + strerror(errno);
    close(fd);
    return nullptr;
  }
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    *problem = std::string("eventfd: ") + strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<RtcpSocket>(new RtcpSocket(fd, wake, peer));
}

RtcpSocket::RtcpSocket(int fd, int wake, std::optional<Endpoint> peer)
    : mFd(fd), mWake(wake), mPeer(peer) {}

RtcpSocket::~RtcpSocket() {
  RtcpSocket::stop();
  close(mFd);
  close(mWake);
}

void RtcpSocket::start(Receiver receiver) {
  mThread = std::thread([this, receiver = std::move(receiver)] { receiveUntilStopped(receiver); });
}

void RtcpSocket::stop() {
  if (!mThread.joinable()) return;
  const uint64_t one = 1;
  while (write(mWake, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
  mThread.join();
}

void RtcpSocket::receiveUntilStopped(const Receiver& receiver) {
  std::vector<uint8_t> buffer(kLargestDatagram);
  struct pollfd fds[2] = {{mFd, POLLIN, 0}, {mWake, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) drain(receiver, buffer);
  }
}

void RtcpSocket::drain(const Receiver& receiver, std::vector<uint8_t>& buffer) {
  for (;;) {
    sockaddr_storage from;
    socklen_t length = sizeof(from);
    const ssize_t got = recvfrom(mFd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) return;
    const int64_t arrivalNs = wallClockNs();
    // A cut compound would fail its length checks anyway.
    if (static_cast<size_t>(got) > buffer.size()) continue;
    receiver(buffer.data(), static_cast<size_t>(got), endpointOf(from), arrivalNs);
  }
}

bool RtcpSocket::send(const std::vector<uint8_t>& compound, const std::optional<Endpoint>& to) {
  const std::optional<Endpoint> target = to ? to : mPeer;
  if (!target || compound.empty()) return false;
  return sendDatagram(mFd, compound, *target);
}

Endpoint RtcpSocket::localEndpoint() const { return localEndpointOf(mFd).value_or(Endpoint()); }

}  // namespace rtp_probe
