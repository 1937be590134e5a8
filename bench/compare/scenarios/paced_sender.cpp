// SPDX-License-Identifier: Apache-2.0
#include "compare/scenarios/paced_sender.h"

#include "compare/measure/clocks.h"
#include "compare/scenarios/segmented_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace quorin {
namespace bench {
namespace compare {
namespace {

sockaddr_in loopbackTo(uint16_t port) {
  sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

int openSender() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    perror("paced sender");
    abort();
  }
  // The default 50 us of timer slack would blur a 100 us pace.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  return fd;
}

void sleepUntil(int64_t deadlineNs) {
  struct timespec deadline;
  deadline.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
  deadline.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0) {
  }
}

void writeHeader(uint8_t* payload, uint16_t sequence) {
  payload[0] = 0x80;
  payload[1] = 96;
  payload[2] = static_cast<uint8_t>(sequence >> 8);
  payload[3] = static_cast<uint8_t>(sequence & 0xFF);
}

}  // namespace

void sendStamped(uint16_t port, size_t count, size_t size, int64_t intervalNs) {
  const int fd = openSender();
  const sockaddr_in peer = loopbackTo(port);
  uint8_t payload[4096] = {};
  int64_t next = monotonicNs();
  for (size_t i = 0; i < count; ++i) {
    next += intervalNs;
    sleepUntil(next);
    writeHeader(payload, static_cast<uint16_t>(i));
    const int64_t stamp = monotonicNs();
    memcpy(payload + kStampOffset, &stamp, sizeof(stamp));
    sendto(fd, payload, size, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
  }
  close(fd);
}

void sendRoundRobin(const std::vector<uint16_t>& ports, size_t rounds, size_t size,
                    int64_t intervalNs) {
  const int fd = openSender();
  std::vector<sockaddr_in> peers;
  peers.reserve(ports.size());
  for (uint16_t port : ports) peers.push_back(loopbackTo(port));
  uint8_t payload[4096] = {};
  int64_t next = monotonicNs();
  for (size_t round = 0; round < rounds; ++round) {
    writeHeader(payload, static_cast<uint16_t>(round));
    for (const sockaddr_in& peer : peers) {
      sendto(fd, payload, size, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
    }
    next += intervalNs;
    sleepUntil(next);
  }
  close(fd);
}

void sendBursts(uint16_t port, size_t bursts, size_t perBurst, size_t size, int64_t intervalNs,
                uint16_t firstSequence, bool segmented) {
  // The default 50 us of timer slack would blur the pace.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // Segmented, the datagrams reach the receiver's queue together, as a frame
  // does after receive offload, and not one system call apart.
  const SegmentedSender sender(port, segmented ? size : 0);
  std::vector<uint8_t> payloads(perBurst * size);
  uint16_t sequence = firstSequence;
  int64_t next = monotonicNs();
  for (size_t burst = 0; burst < bursts; ++burst) {
    for (size_t i = 0; i < perBurst; ++i) writeHeader(&payloads[i * size], sequence++);
    next += intervalNs;
    sleepUntil(next);
    if (segmented) {
      sender.send(payloads);
    } else {
      for (size_t i = 0; i < perBurst; ++i) sender.sendDatagram(&payloads[i * size], size);
    }
  }
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
