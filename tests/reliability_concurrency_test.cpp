// SPDX-License-Identifier: Apache-2.0
// Concurrency: several threads send on one object while its receive thread
// runs and another thread keeps moving the peer and the tag. Nothing crashes,
// the sanitizers stay quiet, and once every thread has joined the object's
// counters agree with what the threads did.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/data_usage_log.h"
#include "support/delivery_counter.h"
#include "support/load_scale.h"
#include "support/log_capture.h"
#include "support/patterned_buffer.h"
#include "support/receiving_wrapper.h"
#include "support/socket_probe.h"
#include "support/udp_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

// The thread sanitizer models a successful connect() as creating the
// descriptor anew, a write to it, so that a send or receive on the same socket
// in another thread looks like a race with the connect itself. The kernel
// serialises them; reconnecting while others send is what a later set is for.
// Suppressed are only the races whose access on one side is the connect call
// itself (the top frame): a race on the object's fields in the functions that
// connect is still reported.
extern "C" const char* __tsan_default_suppressions() { return "race_top:connect$\n"; }

namespace quorin {
namespace test {
namespace {

constexpr int kSenders = 4;
constexpr size_t kLongest = 1400;
constexpr int kFed = 50;
constexpr int kSendsAfterSettling = 300;
constexpr int kFedAfterSettling = 100;

// Reads whatever reaches the two peers until told to stop and both are quiet.
class Drainer {
 public:
  Drainer(UdpPeer& a, UdpPeer& b) : mThread([this, &a, &b] { run(a.fd(), b.fd()); }) {}
  ~Drainer() { finish(); }
  uint64_t finish() {
    mDone.store(true);
    if (mThread.joinable()) mThread.join();
    return mDrained;
  }

 private:
  void run(int a, int b) {
    char scratch[4096];
    for (;;) {
      pollfd both[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      const int ready = poll(both, 2, 100);
      if (ready == 0 && mDone.load()) return;
      for (const pollfd& one : both) {
        if ((one.revents & POLLIN) != 0 &&
            recv(one.fd, scratch, sizeof(scratch), MSG_DONTWAIT) > 0) {
          ++mDrained;
        }
      }
    }
  }

  std::atomic<bool> mDone{false};
  uint64_t mDrained = 0;
  std::thread mThread;
};

// Each sender's lengths differ, and each buffer's range starts at another
// offset, so that a lost or doubled update shows in the byte sum.
size_t lengthOf(int sender, int send) {
  return 1 + static_cast<size_t>(send * 37 + sender * 101) % kLongest;
}

long long sendMany(SocketWrapper& wrapper, int sender, int count, std::atomic<int>& unexpected) {
  long long sent = 0;
  for (int send = 0; send < count; ++send) {
    const size_t length = lengthOf(sender, send);
    const auto buffer = patternedBuffer(kLongest, kLongest - length, length, send);
    if (wrapper.writeSock(buffer) != static_cast<int>(length)) unexpected.fetch_add(1);
    sent += static_cast<long long>(length);
  }
  return sent;
}

// Both peers feed the object; only the one it is connected to gets through.
void feed(UdpPeer& a, UdpPeer& b, uint16_t to, int count) {
  const std::vector<uint8_t> datagram = patternDatagram(kFed, 3);
  for (int i = 0; i < count; ++i) (i % 2 == 0 ? a : b).sendTo(to, datagram);
}

void moveThePeer(SocketWrapper& wrapper, uint16_t a, uint16_t b, int count) {
  for (int i = 1; i <= count; ++i) {
    Sock_param change = loopbackRecord(Family::kV4, i % 2 == 0 ? a : b);
    change.tag = static_cast<uint32_t>(i);
    wrapper.setParam(change);
  }
}

TEST(ReliabilityConcurrencyTest, SendersReceiverAndLaterSetsKeepTheCountersConsistent) {
  const int sendsEach = loadCount(5000, 1000);
  const int laterSets = loadCount(400, 100);
  LogCapture log;
  UdpPeer a(Family::kV4);
  UdpPeer b(Family::kV4);
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  wrapper->setParam(loopbackRecord(Family::kV4, a.port()));
  const int fd = paramOf(*wrapper).sockfd;
  DeliveryCounter delivered;
  wrapper->setRxCallBack(&delivered, DeliveryCounter::callback);

  std::atomic<int> unexpected{0};
  std::vector<long long> sentBy(kSenders, 0);
  uint64_t drained = 0;
  {
    Drainer drainer(a, b);
    const auto startSenders = [&](int count) {
      std::vector<std::thread> senders;
      senders.reserve(kSenders);
      for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back(
            [&, s, count] { sentBy[s] += sendMany(*wrapper, s, count, unexpected); });
      }
      return senders;
    };
    std::vector<std::thread> threads = startSenders(sendsEach);
    threads.emplace_back([&] { feed(a, b, localPortOf(fd), sendsEach); });
    threads.emplace_back([&] { moveThePeer(*wrapper, a.port(), b.port(), laterSets); });
    for (std::thread& thread : threads) thread.join();

    // Once the peer stays put, all it feeds while the senders go on arrives.
    UdpPeer& settled = laterSets % 2 == 0 ? a : b;
    const uint64_t deliveredBefore = delivered.count();
    threads = startSenders(kSendsAfterSettling);
    feed(settled, settled, localPortOf(fd), kFedAfterSettling);
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(delivered.waitForCount(deliveredBefore + kFedAfterSettling));
    drained = drainer.finish();
  }
  wrapper->setRxCallBack(nullptr, nullptr);
  const Sock_param inForce = paramOf(*wrapper);
  wrapper.clear();

  const long long datagrams = static_cast<long long>(kSenders) * (sendsEach + kSendsAfterSettling);
  long long bytes = 0;
  for (long long sent : sentBy) bytes += sent;
  EXPECT_EQ(0, unexpected.load());
  EXPECT_EQ(laterSets % 2 == 0 ? a.port() : b.port(), inForce.peer_port);
  EXPECT_EQ(static_cast<uint32_t>(laterSets), inForce.tag);
  EXPECT_EQ(static_cast<size_t>(laterSets), log.countPrefix("setParam: peer port from "));
  EXPECT_EQ(static_cast<size_t>(laterSets), log.countPrefix("setParam: tag from "));
  EXPECT_EQ(0u, log.countPrefix("Failed "));
  EXPECT_EQ(0u, log.countPrefix("writeSock:"));
  EXPECT_EQ(0u, log.countPrefix("@@@ ASSERT @@@"));
  EXPECT_EQ(1u, log.count("receiveThread:leave ERROR=0"));
  // Four senders may overflow the peers' receive buffers; the library's own
  // counts must be exact whatever the peers dropped.
  EXPECT_LE(drained, static_cast<uint64_t>(datagrams));
  EXPECT_GT(drained, 0u);
  EXPECT_GT(delivered.count(), 0u);
  EXPECT_EQ(delivered.count() * kFed, delivered.bytes());
  const auto usage = dataUsageOf(log, fd);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(bytes, usage->sent);
  EXPECT_EQ(static_cast<long long>(delivered.bytes()), usage->received);
}

}  // namespace
}  // namespace test
}  // namespace quorin
