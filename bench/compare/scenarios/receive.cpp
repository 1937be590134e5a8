#include "compare/scenarios/receive.h"

#include "testkit/address_family.h"
#include "testkit/flood_sender.h"
#include "testkit/flood_thread.h"
#include "testkit/udp_peer.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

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

Stretch& operator+=(Stretch& sum, const Stretch& part) {
  sum.datagrams += part.datagrams;
  sum.cpuNs += part.cpuNs;
  sum.wallNs += part.wallNs;
  sum.sleeps += part.sleeps;
  return sum;
}

Stretch drainOnce(ReceiverKind kind, size_t size, size_t queueLimit) {
  testkit::UdpPeer socket(testkit::Family::kV4);
  socket.growReceiveBuffer(kReceiveBufferBytes);
  size_t queued = 0;
  {
    testkit::FloodSender filler(socket.family(), socket.port());
    queued = filler.fillQueue(socket, queueLimit, size);
  }
  DeliveryProbe probe;
  probe.armDrain(queued);
  auto receiver = makeReceiver(kind);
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
    total += drainOnce(kind, size, timing.queueLimit);
  }
  return total;
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
