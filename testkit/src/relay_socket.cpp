// SPDX-License-Identifier: Apache-2.0
#include "relay_socket.h"

#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

namespace quorin {
namespace testkit {
namespace {

[[noreturn]] void fail(const std::string& what, const SocketAddress& address) {
  throw std::system_error(errno, std::generic_category(),
                          what + " " + formatEndpoint(address.storage));
}

UniqueFd openSocket(const SocketAddress& address, int bufferBytes) {
  UniqueFd fd(socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP));
  if (fd.get() < 0) fail("socket for", address);
  if (address.family() == AF_INET6) {
    // A mapped address carries IPv4 traffic, which a v6-only socket refuses.
    const int v6Only = isMappedV4(address.storage) ? 0 : 1;
    if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof(v6Only)) != 0) {
      fail("IPV6_V6ONLY on", address);
    }
  }
  // The forced options pass the system's maximum, which is far below what a
  // burst needs; without the privilege the plain ones get up to that maximum.
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof(bufferBytes)) != 0) {
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
  }
  if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &bufferBytes, sizeof(bufferBytes)) != 0) {
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
  }
  return fd;
}

// The back socket leaves from the loopback address of the target's own kind,
// so that its datagrams never take a route off the machine.
SocketAddress backSourceFor(const SocketAddress& target) {
  RelayEndpoint local;
  if (isMappedV4(target.storage)) {
    local.host = "::ffff:127.0.0.1";
  } else if (target.family() == AF_INET6) {
    local.host = "::1";
  }
  return loopbackAddress(local);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    mFd = other.mFd;
    other.mFd = -1;
  }
  return *this;
}

void UniqueFd::reset() {
  if (mFd >= 0) close(mFd);
  mFd = -1;
}

UniqueFd openFrontSocket(const SocketAddress& listen, int bufferBytes) {
  UniqueFd fd = openSocket(listen, bufferBytes);
  if (bind(fd.get(), listen.get(), listen.length) != 0) fail("bind to", listen);
  return fd;
}

UniqueFd openInNamespace(const std::string& netns, const std::function<UniqueFd()>& open) {
  if (netns.empty()) return open();
  UniqueFd opened;
  std::exception_ptr failure;
  std::thread opener([&] {
    try {
      const std::string path = "/run/netns/" + netns;
      const UniqueFd handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (handle.get() < 0 || setns(handle.get(), CLONE_NEWNET) != 0) {
        throw std::system_error(errno, std::generic_category(), "relay: enter " + path);
      }
      opened = open();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  opener.join();
  if (failure) std::rethrow_exception(failure);
  return opened;
}

UniqueFd openBackSocket(const SocketAddress& target, int bufferBytes) {
  const SocketAddress source = backSourceFor(target);
  UniqueFd fd = openSocket(source, bufferBytes);
  if (bind(fd.get(), source.get(), source.length) != 0) fail("bind to", source);
  if (connect(fd.get(), target.get(), target.length) != 0) fail("connect to", target);
  return fd;
}

SocketAddress boundAddress(int fd) {
  SocketAddress address;
  address.length = sizeof(address.storage);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0) {
    address.length = 0;
  }
  return address;
}

uint64_t kernelDropsOf(int fd) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof(info);
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0) return 0;
  if (length < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) return 0;
  return info[SK_MEMINFO_DROPS];
}

}  // namespace testkit
}  // namespace quorin
