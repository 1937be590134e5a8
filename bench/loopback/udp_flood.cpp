#include "loopback/udp_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace quorin {
namespace bench {
namespace {

constexpr size_t kMaxUdpPayload = 65507;

[[noreturn]] void die(const char* what) {
  perror(what);
  abort();
}

socklen_t loopbackAddress(int family, uint16_t port, sockaddr_storage* address) {
  memset(address, 0, sizeof(*address));
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(port);
    return sizeof(*v6);
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(address);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4->sin_port = htons(port);
  return sizeof(*v4);
}

uint16_t boundPort(int fd) {
  sockaddr_storage address;
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) die("getsockname");
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

void enlargeReceiveBuffer(int fd, int bytes) {
  // The forced variant ignores the system's ceiling but needs privilege.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) == 0) return;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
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

LoopbackReceiver::LoopbackReceiver(int family, int receiveBufferBytes)
    : mFd(socket(family, SOCK_DGRAM, 0)), mFamily(family), mPort(0) {
  if (mFd < 0) die("socket");
  enlargeReceiveBuffer(mFd, receiveBufferBytes);
  sockaddr_storage address;
  const socklen_t length = loopbackAddress(family, 0, &address);
  if (bind(mFd, reinterpret_cast<sockaddr*>(&address), length) != 0) die("bind");
  mPort = boundPort(mFd);
}

LoopbackReceiver::~LoopbackReceiver() {
  if (mFd >= 0) close(mFd);
}

int LoopbackReceiver::release() {
  const int fd = mFd;
  mFd = -1;
  return fd;
}

long LoopbackReceiver::drops() const {
  // A released descriptor may have been moved (dup2) or closed by its new
  // owner; only an owned one can be looked up.
  if (mFd < 0) return -1;
  const unsigned long inode = inodeOf(mFd);
  return dropsFromProcTable(mFamily == AF_INET6 ? "/proc/net/udp6" : "/proc/net/udp", inode);
}

long LoopbackReceiver::sendTo(uint16_t port, const void* data, size_t size) const {
  sockaddr_storage address;
  const socklen_t length = loopbackAddress(mFamily, port, &address);
  return static_cast<long>(
      sendto(mFd, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length));
}

UdpFlood::UdpFlood(int family, uint16_t port)
    : mFd(socket(family, SOCK_DGRAM, 0)), mSequence(0), mPayload(kMaxUdpPayload) {
  if (mFd < 0) die("socket");
  sockaddr_storage address;
  const socklen_t length = loopbackAddress(family, port, &address);
  if (connect(mFd, reinterpret_cast<sockaddr*>(&address), length) != 0) die("connect");
  for (size_t i = 0; i < mPayload.size(); ++i) mPayload[i] = static_cast<uint8_t>(i * 7 + 1);
  mPayload[0] = 0x80;
  mPayload[1] = 96;
}

UdpFlood::~UdpFlood() { close(mFd); }

uint16_t UdpFlood::localPort() const { return boundPort(mFd); }

bool UdpFlood::sendOne(size_t size) {
  if (size >= 4) {
    mPayload[2] = static_cast<uint8_t>(mSequence >> 8);
    mPayload[3] = static_cast<uint8_t>(mSequence & 0xFF);
  }
  if (::send(mFd, mPayload.data(), size, 0) != static_cast<ssize_t>(size)) return false;
  ++mSequence;
  return true;
}

size_t UdpFlood::send(size_t count, size_t size) {
  if (size > kMaxUdpPayload) size = kMaxUdpPayload;
  size_t sent = 0;
  while (sent < count && sendOne(size)) ++sent;
  return sent;
}

size_t UdpFlood::fillQueue(const LoopbackReceiver& receiver, size_t count, size_t size) {
  if (size > kMaxUdpPayload) size = kMaxUdpPayload;
  const long dropsBefore = receiver.drops();
  if (dropsBefore < 0) return send(count, size);
  // Loopback delivers during the send itself, so a drop shows at once; probe
  // for it in steps to keep the table reads rare.
  constexpr size_t kProbeEvery = 64;
  size_t sent = 0;
  while (sent < count) {
    const size_t step = count - sent < kProbeEvery ? count - sent : kProbeEvery;
    const size_t accepted = send(step, size);
    sent += accepted;
    const long dropped = receiver.drops() - dropsBefore;
    if (dropped > 0) return sent - static_cast<size_t>(dropped);
    if (accepted < step) break;
  }
  return sent;
}

}  // namespace bench
}  // namespace quorin
