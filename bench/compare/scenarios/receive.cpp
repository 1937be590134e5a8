// SPDX-License-Identifier: Apache-2.0
#include "compare/scenarios/receive.h"

#include "compare/scenarios/segmented_sender.h"
#include "testkit/address_family.h"
#include "testkit/flood_sender.h"
#include "testkit/flood_thread.h"
#include "testkit/udp_peer.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace quorin {
namespace bench {
namespace compare {
namespace {

constexpr int kReceiveBufferBytes = 8 << 20;
constexpr int64_t kSecondNs = 1000000000;

void sleepNs(int64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }

void warnUnfinished(const char* what, ReceiverKind kind, size_t size) {
  fprintf(stderr, "warning: %s with %s (%zu B) did not finish\n", what, receiverName(kind), size);
}

// Sends up to `frames` frames, each in one segmented send, and stops at the
// first the full queue dropped (a drop counts once however coalesced).
// Returns the datagrams queued.
size_t fillWithFrames(const testkit::UdpPeer& socket, size_t frames, size_t perFrame, size_t size) {
  SegmentedSender sender(socket.port(), size);
  std::vector<uint8_t> frame(perFrame * size, 0x5A);
  const long dropsBefore = socket.drops();
  size_t sent = 0;
  for (; sent < frames; ++sent) {
    for (size_t i = 0; i < perFrame; ++i) {
      const auto sequence = static_cast<uint16_t>(sent * perFrame + i);
      frame[i * size] = 0x80;
      frame[i * size + 1] = 96;
      frame[i * size + 2] = static_cast<uint8_t>(sequence >> 8);
      frame[i * size + 3] = static_cast<uint8_t>(sequence & 0xFF);
    }
    if (!sender.send(frame) || socket.drops() != dropsBefore) break;
  }
  return sent * perFrame;
}

Stretch& operator+=(Stretch& sum, const Stretch& part) {
  sum.datagrams += part.datagrams;
  sum.cpuNs += part.cpuNs;
  sum.wallNs += part.wallNs;
  sum.sleeps += part.sleeps;
  return sum;
}

// Datagrams queued at `socket` by `fill`, then drained by a receiver of `kind`.
template <typename Fill>
Stretch drainOnce(ReceiverKind kind, size_t size, Fill fill) {
  testkit::UdpPeer socket(testkit::Family::kV4);
  socket.growReceiveBuffer(kReceiveBufferBytes);
  auto receiver = makeReceiver(kind);
  receiver->prepareSocket(socket.fd());
  const size_t queued = fill(socket);
  DeliveryProbe probe;
  probe.armDrain(queued);
  receiver->start(socket.fd(), &probe);
  const bool ended = probe.waitEnded(10 * kSecondNs);
  receiver->stop();
  if (!ended) {
    warnUnfinished("queue drain", kind, size);
    return Stretch();
  }
  return probe.stretch();
}

}  // namespace

double LiveFlood::deliveredShare() const {
  if (offered == 0 || dropped < 0) return 0;
  return 1.0 - static_cast<double>(dropped) / static_cast<double>(offered);
}

LiveFlood measureLiveFlood(ReceiverKind kind, size_t size, const ReceiveTiming& timing) {
  testkit::UdpPeer socket(testkit::Family::kV4);
  socket.growReceiveBuffer(kReceiveBufferBytes);
  DeliveryProbe probe;
  probe.armWindow();
  auto receiver = makeReceiver(kind);
  receiver->start(socket.fd(), &probe);
  testkit::FloodThread flood(socket.family(), socket.port(), {size, size});
  sleepNs(timing.warmupNs);
  probe.openWindow();
  sleepNs(timing.windowNs);
  const bool ended = probe.closeWindow(kSecondNs) && probe.waitEnded(kSecondNs);
  LiveFlood result;
  result.offered = flood.stop();
  // Read while the receiver still runs: a drop is a datagram it could not take.
  result.dropped = socket.drops();
  receiver->stop();
  if (!ended) {
    warnUnfinished("live flood", kind, size);
    return result;
  }
  result.window = probe.stretch();
  return result;
}

Stretch measureQueueDrain(ReceiverKind kind, size_t size, const ReceiveTiming& timing) {
  Stretch total;
  for (int round = 0; round < timing.drainRounds; ++round) {
    total += drainOnce(kind, size, [&](const testkit::UdpPeer& socket) {
      testkit::FloodSender filler(socket.family(), socket.port());
      return filler.fillQueue(socket, timing.queueLimit, size);
    });
  }
  return total;
}

Stretch measureFrameDrain(ReceiverKind kind, size_t perFrame, size_t size,
                          const ReceiveTiming& timing) {
  Stretch total;
  for (int round = 0; round < timing.drainRounds; ++round) {
    total += drainOnce(kind, size, [&](const testkit::UdpPeer& socket) {
      return fillWithFrames(socket, timing.queueLimit / perFrame, perFrame, size);
    });
  }
  return total;
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
