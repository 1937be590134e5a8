#include "loopback/loopback_receiver.h"

#include "loopback/loopback_address.h"
#include "testkit/loopback_record.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace quorin {
namespace bench {
namespace {

[[noreturn]] void die(const char* what) {
  perror(what);
  abort();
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
  mPort = testkit::localPortOf(mFd);
  if (mPort == 0) die("getsockname");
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

}  // namespace bench
}  // namespace quorin
