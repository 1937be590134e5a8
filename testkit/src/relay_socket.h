// SPDX-License-Identifier: Apache-2.0
// The relay's two sockets: the front, bound to the listen address, and the
// back, connected to the target. Both non-blocking, with large buffers so
// that a burst at 10,000 datagrams/s fits while the relay's thread is busy.
#ifndef QUORIN_TESTKIT_SRC_RELAY_SOCKET_H
#define QUORIN_TESTKIT_SRC_RELAY_SOCKET_H

#include "testkit/loopback_endpoint.h"

#include <cstdint>
#include <functional>
#include <string>

namespace quorin {
namespace testkit {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : mFd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : mFd(other.mFd) { other.mFd = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return mFd; }
  void reset();

 private:
  int mFd = -1;
};

// Throw std::system_error naming the address when a step fails.
UniqueFd openFrontSocket(const SocketAddress& listen, int bufferBytes);
UniqueFd openBackSocket(const SocketAddress& target, int bufferBytes);

// `open()` run in the network namespace /run/netns/`netns` (the caller's
// when empty): the socket it opens stays in that namespace. Runs on a thread
// of its own, whose namespace alone changes. Throws std::system_error when the
// namespace cannot be entered, and what `open` throws.
UniqueFd openInNamespace(const std::string& netns, const std::function<UniqueFd()>& open);

// The address a socket is bound to.
SocketAddress boundAddress(int fd);

// Datagrams the kernel dropped because the socket's receive buffer was full
// (SK_MEMINFO_DROPS); 0 when it cannot be read.
uint64_t kernelDropsOf(int fd);

}  // namespace testkit
}  // namespace quorin

#endif  // QUORIN_TESTKIT_SRC_RELAY_SOCKET_H
