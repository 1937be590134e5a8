// SPDX-License-Identifier: Apache-2.0
#include "compare/receivers/batch_floor_receivers.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

namespace quorin {
namespace bench {
namespace compare {
namespace {

constexpr size_t kDatagramCapacity = 4096;
constexpr unsigned kBatch = 12;
// A timestamp and a TOS / traffic class, as the library asks for them.
constexpr size_t kControlRoom = CMSG_SPACE(sizeof(timespec)) + 2 * CMSG_SPACE(sizeof(int));

int familyOf(int fd) {
  sockaddr_storage address;
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return AF_INET;
  return address.ss_family;
}

void switchOn(int fd, int level, int option) {
  const int on = 1;
  setsockopt(fd, level, option, &on, sizeof(on));
}

// What the callback of a receiver that asked for the information reads.
void readControl(const msghdr& message) {
  int64_t arrivalNs = 0;
  int tos = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(const_cast<msghdr*>(&message), header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp;
      memcpy(&stamp, CMSG_DATA(header), sizeof(stamp));
      arrivalNs = static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
    } else if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TOS) {
      tos = *CMSG_DATA(header);
    } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_TCLASS) {
      memcpy(&tos, CMSG_DATA(header), sizeof(tos));
    }
  }
  benchmark::DoNotOptimize(arrivalNs);
  benchmark::DoNotOptimize(tos);
}

}  // namespace

void RecvmmsgBatchLoop::run(int fd, DatagramSink* sink) {
  const bool withControl = mReads != Reads::kDatagrams;
  const bool withSender = mReads == Reads::kTimeTosAndSender;
  if (withControl) {
    switchOn(fd, SOL_SOCKET, SO_TIMESTAMPNS);
    switchOn(fd, IPPROTO_IP, IP_RECVTOS);
    if (familyOf(fd) == AF_INET6) switchOn(fd, IPPROTO_IPV6, IPV6_RECVTCLASS);
  }
  std::vector<uint8_t> storage(kBatch * kDatagramCapacity);
  std::vector<cmsghdr> control(kBatch * (kControlRoom / sizeof(cmsghdr) + 1));
  sockaddr_storage senders[kBatch];
  iovec vectors[kBatch];
  mmsghdr messages[kBatch];
  memset(messages, 0, sizeof(messages));
  for (unsigned i = 0; i < kBatch; ++i) {
    vectors[i].iov_base = &storage[i * kDatagramCapacity];
    vectors[i].iov_len = kDatagramCapacity;
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  pollfd wait = {fd, POLLIN, 0};
  bool readFirst = true;
  while (!stopping()) {
    if (!readFirst && poll(&wait, 1, -1) < 0) continue;
    for (unsigned i = 0; i < kBatch; ++i) {
      msghdr& header = messages[i].msg_hdr;
      if (withControl) {
        header.msg_control = reinterpret_cast<unsigned char*>(control.data()) + i * kControlRoom;
        header.msg_controllen = kControlRoom;
      }
      if (withSender) {
        header.msg_name = &senders[i];
        header.msg_namelen = sizeof(senders[i]);
      }
    }
    const int received = recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
    readFirst = received == static_cast<int>(kBatch);
    for (int i = 0; i < received; ++i) {
      const msghdr& header = messages[i].msg_hdr;
      if (withControl) readControl(header);
      if (withSender) benchmark::DoNotOptimize(senders[i]);
      const auto* data = static_cast<const uint8_t*>(vectors[i].iov_base);
      const size_t length = messages[i].msg_len;
      if (length > 0) sink->onDatagram(sequenceOf(data, length), data, length);
    }
  }
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
