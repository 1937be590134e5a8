// Several threads sending on one object at once while its receive thread
// delivers datagrams: no lock, yet no byte goes uncounted.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/data_usage_line.h"
#include "support/log_capture.h"
#include "support/patterned_buffer.h"
#include "support/udp_peer.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quorin {
namespace test {
namespace {

constexpr int kSenders = 4;
constexpr int kSendsEach = 300;
constexpr int kIncoming = 100;
constexpr size_t kIncomingSize = 60;

int countDatagram(void* cookie, const android::sp<android::ABuffer>&) {
  static_cast<std::atomic<int>*>(cookie)->fetch_add(1);
  return 0;
}

// Each sender's lengths differ so that a lost or doubled update shows in the sum.
size_t lengthOf(int sender, int send) {
  return 1 + static_cast<size_t>(send * 37 + sender * 101) % 1400;
}

long long sendAll(SocketWrapper& wrapper, int sender, std::atomic<int>& mismatches) {
  long long sent = 0;
  for (int send = 0; send < kSendsEach; ++send) {
    const size_t length = lengthOf(sender, send);
    auto buffer = patternedBuffer(1500, 1500 - length, length, send);
    if (wrapper.writeSock(buffer) != static_cast<int>(length)) mismatches++;
    sent += static_cast<long long>(length);
  }
  return sent;
}

TEST(TransmitConcurrencyTest, ConcurrentSendersAreAllCounted) {
  LogCapture log;
  UdpPeer peer(Family::kV4);
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  wrapper->setParam(loopbackParam(Family::kV4, peer.port()));
  Sock_param inForce;
  wrapper->getParam(&inForce);
  std::atomic<int> delivered{0};
  wrapper->setRxCallBack(&delivered, countDatagram);

  std::atomic<int> mismatches{0};
  std::vector<long long> sentBy(kSenders, 0);
  std::vector<std::thread> senders;
  for (int sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&, sender] { sentBy[sender] = sendAll(*wrapper, sender, mismatches); });
  }
  const std::vector<uint8_t> incoming(kIncomingSize, 0x80);
  for (int i = 0; i < kIncoming; ++i) peer.sendTo(localPortOf(inForce.sockfd), incoming);
  for (std::thread& sender : senders) sender.join();
  for (int i = 0; i < 500 && delivered.load() < kIncoming; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(kIncoming, delivered.load());

  wrapper.clear();
  EXPECT_EQ(0, mismatches.load());
  long long total = 0;
  for (long long sent : sentBy) total += sent;
  auto usage = lastDataUsage(log);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(total, usage->sent);
  EXPECT_EQ(static_cast<long long>(kIncoming * kIncomingSize), usage->received);
}

}  // namespace
}  // namespace test
}  // namespace quorin
