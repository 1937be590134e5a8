// SPDX-License-Identifier: Apache-2.0
#include "compare/receivers/floor_receivers.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace quorin {
namespace bench {
namespace compare {
namespace {

constexpr size_t kDatagramCapacity = 4096;
constexpr unsigned kBatch = 32;

}  // namespace

void pokeSocket(int fd) {
  sockaddr_storage address;
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  const int sender = socket(address.ss_family, SOCK_DGRAM, 0);
  if (sender < 0) return;
  const uint8_t byte = 0;
  sendto(sender, &byte, 1, 0, reinterpret_cast<sockaddr*>(&address), length);
  close(sender);
}

void FloorLoop::start(int fd, DatagramSink* sink) {
  mFd = fd;
  mThread = std::thread([this, fd, sink] { run(fd, sink); });
}

void FloorLoop::stop() {
  mStopping.store(true, std::memory_order_relaxed);
  pokeSocket(mFd);
  mThread.join();
}

void PlainRecvLoop::run(int fd, DatagramSink* sink) {
  uint8_t buffer[kDatagramCapacity];
  while (!stopping()) {
    const ssize_t length = recv(fd, buffer, sizeof(buffer), 0);
    if (length > 0) {
      sink->onDatagram(sequenceOf(buffer, static_cast<size_t>(length)), buffer,
                       static_cast<size_t>(length));
    }
  }
}

void RecvmmsgLoop::run(int fd, DatagramSink* sink) {
  std::vector<uint8_t> storage(kBatch * kDatagramCapacity);
  iovec vectors[kBatch];
  mmsghdr messages[kBatch];
  memset(messages, 0, sizeof(messages));
  for (unsigned i = 0; i < kBatch; ++i) {
    vectors[i].iov_base = &storage[i * kDatagramCapacity];
    vectors[i].iov_len = kDatagramCapacity;
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  while (!stopping()) {
    const int received = recvmmsg(fd, messages, kBatch, MSG_WAITFORONE, nullptr);
    for (int i = 0; i < received; ++i) {
      const auto* data = static_cast<const uint8_t*>(vectors[i].iov_base);
      const size_t length = messages[i].msg_len;
      if (length > 0) sink->onDatagram(sequenceOf(data, length), data, length);
    }
  }
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
