// SPDX-License-Identifier: Apache-2.0
#include "session/rtcp_socket.h"

#include "session/clock.h"
#include "session/probe_socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rtp_probe {
namespace {

// The largest UDP payload: a compound of any size a peer sends is read whole.
constexpr size_t kLargestDatagram = 65535;
// Datagrams read between two looks at the stop: a flood keeps the queue full
// however fast it is read.
constexpr int kDrainBatch = 64;

bool markSocket(int fd, int family, int typeOfService) {
  const int level = family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int option = family == AF_INET6 ? IPV6_TCLASS : IP_TOS;
  return setsockopt(fd, level, option, &typeOfService, sizeof(typeOfService)) == 0;
}

// The kernel's arrival time on the wall clock, which the delay since a sender
// report is counted from: the read comes a wake-up later.
int64_t arrivalOf(const msghdr& message) {
  for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
       control = CMSG_NXTHDR(const_cast<msghdr*>(&message), control)) {
    if (control->cmsg_level == SOL_SOCKET && control->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      memcpy(&stamp, CMSG_DATA(control), sizeof(stamp));
      return static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
    }
  }
  return wallClockNs();
}

}  // namespace

std::unique_ptr<RtcpSocket> RtcpSocket::open(const Endpoint& local, std::optional<Endpoint> peer,
                                             int typeOfService, std::string* problem) {
  const int fd = bindUdpSocket(local, problem);
  if (fd < 0) return nullptr;
  const int on = 1;
  // Without the timestamps the arrival is the read's time: nothing worse.
  (void)setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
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
  for (int read = 0; read < kDrainBatch; ++read) {
    sockaddr_storage from;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec data{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t got = recvmsg(mFd, &message, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) return;
    // A cut compound would fail its length checks anyway.
    if (static_cast<size_t>(got) > buffer.size()) continue;
    receiver(buffer.data(), static_cast<size_t>(got), endpointOf(from), arrivalOf(message));
  }
}

bool RtcpSocket::send(const std::vector<uint8_t>& compound, const std::optional<Endpoint>& to) {
  const std::optional<Endpoint> target = to ? to : mPeer;
  if (!target || compound.empty()) return false;
  return sendDatagram(mFd, compound, *target);
}

Endpoint RtcpSocket::localEndpoint() const { return localEndpointOf(mFd).value_or(Endpoint()); }

}  // namespace rtp_probe
