// Receive information: what the receive thread records about each datagram in
// its buffer's meta() when asked, and that it records nothing otherwise.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/loopback_route.h"
#include "support/receiving_wrapper.h"
#include "support/rx_inbox.h"
#include "support/socket_probe.h"
#include "support/stats_of.h"
#include "support/udp_peer.h"

#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

namespace quorin {
namespace test {
namespace {

constexpr uint32_t kAllRxInfo = RX_INFO_ARRIVAL_TIME | RX_INFO_TOS;

int64_t realtimeNs() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// One delivery's meta() as the callback saw it.
struct Seen {
  size_t size = 0;
  size_t entries = 0;
  std::optional<int64_t> timeNs;
  std::optional<int32_t> tos;
  std::optional<int32_t> originalSize;
  int64_t callbackNs = 0;
};

Seen seenIn(const android::sp<android::AMessage>& meta) {
  Seen seen;
  seen.entries = meta->countEntries();
  int64_t time;
  int32_t value;
  if (meta->findInt64("rx-time-ns", &time)) seen.timeNs = time;
  if (meta->findInt32("rx-tos", &value)) seen.tos = value;
  if (meta->findInt32("rx-original-size", &value)) seen.originalSize = value;
  return seen;
}

class MetaInbox {
 public:
  enum class Mode {
    kLook,          // look and let go
    kAddOwnKey,     // add a key of the caller's own, let go
    kKeepOnlyMeta,  // keep the message, let the buffer go
  };
  explicit MetaInbox(Mode mode = Mode::kLook) : mMode(mode) {}

  static int callback(void* cookie, const android::sp<android::ABuffer>& buffer) {
    auto* self = static_cast<MetaInbox*>(cookie);
    const int64_t now = realtimeNs();
    android::sp<android::AMessage> meta = buffer->meta();
    Seen seen = seenIn(meta);
    seen.size = buffer->size();
    seen.callbackNs = now;
    if (self->mMode == Mode::kAddOwnKey) meta->setInt32("caller-key", 1);
    std::lock_guard<std::mutex> lock(self->mMutex);
    if (self->mMode == Mode::kKeepOnlyMeta) self->mKept.push_back(meta);
    self->mSeen.push_back(seen);
    self->mArrived.notify_all();
    return 0;
  }

  bool waitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mArrived.wait_for(lock, std::chrono::seconds(5), [&] { return mSeen.size() >= count; });
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSeen;
  }
  std::vector<android::sp<android::AMessage>> kept() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mKept;
  }

 private:
  const Mode mMode;
  std::mutex mMutex;
  std::condition_variable mArrived;
  std::vector<Seen> mSeen;
  std::vector<android::sp<android::AMessage>> mKept;
};

// A wrapper receiving from a peer over `route`, with `mask` asked for.
class RouteFixture {
 public:
  RouteFixture(const LoopbackRoute& route, uint32_t mask) : peer(route.peerFamily) {
    wrapper->setParam(loopbackRecordOver(route, peer.port()));
    Sock_param inForce;
    wrapper->getParam(&inForce);
    port = localPortOf(inForce.sockfd);
    EXPECT_EQ(0, wrapper->setRxInfo(mask));
  }
  ~RouteFixture() { wrapper->setRxCallBack(nullptr, nullptr); }

  void start(MetaInbox& inbox) { wrapper->setRxCallBack(&inbox, MetaInbox::callback); }
  // Sends `size` bytes with the peer's TOS / traffic class set to `trafficClass`.
  void sendMarked(int trafficClass, size_t size = 40) {
    if (peer.family() == Family::kV4) {
      ASSERT_EQ(0, setsockopt(peer.fd(), IPPROTO_IP, IP_TOS, &trafficClass, sizeof(int)));
    } else {
      ASSERT_EQ(0, setsockopt(peer.fd(), IPPROTO_IPV6, IPV6_TCLASS, &trafficClass, sizeof(int)));
    }
    send(size);
  }
  void send(size_t size) {
    const std::vector<uint8_t> bytes(size, 0x80);
    ASSERT_EQ(static_cast<long>(size), peer.sendTo(port, bytes));
  }
  Sock_stats stats() { return statsOf(*wrapper); }

  LogCapture log;
  UdpPeer peer;
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  uint16_t port = 0;
};

// DSCP 46 with ECT(1), then nothing, alternating, so that a value kept from
// the datagram before would show.
TEST(ReceiveInformationTest, EachDatagramCarriesTheByteItsSenderSet) {
  constexpr int kMarked = (46 << 2) | 1;
  for (const LoopbackRoute& route : kLoopbackRoutes) {
    SCOPED_TRACE(route.name);
    MetaInbox inbox;
    RouteFixture fixture(route, RX_INFO_TOS);
    fixture.start(inbox);
    for (int i = 0; i < 6; ++i) fixture.sendMarked(i % 2 == 0 ? kMarked : 0);
    ASSERT_TRUE(inbox.waitForCount(6));
    const std::vector<Seen> seen = inbox.seen();
    for (size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(seen[i].tos.has_value());
      EXPECT_EQ(i % 2 == 0 ? kMarked : 0, *seen[i].tos);
      EXPECT_FALSE(seen[i].timeNs.has_value()) << "only what the mask asks for";
      EXPECT_EQ(1u, seen[i].entries);
    }
  }
}

TEST(ReceiveInformationTest, ArrivalTimeLiesBetweenTheSendAndTheCallback) {
  MetaInbox inbox;
  RouteFixture fixture(kLoopbackRoutes[0], RX_INFO_ARRIVAL_TIME);
  fixture.start(inbox);
  std::vector<int64_t> sentAt;
  for (int i = 0; i < 20; ++i) {
    sentAt.push_back(realtimeNs());
    fixture.send(60);
    ASSERT_TRUE(inbox.waitForCount(sentAt.size()));
  }
  const std::vector<Seen> seen = inbox.seen();
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(seen[i].timeNs.has_value());
    EXPECT_LE(sentAt[i], *seen[i].timeNs);
    EXPECT_LE(*seen[i].timeNs, seen[i].callbackNs);
    EXPECT_FALSE(seen[i].tos.has_value());
  }
}

// Off, nothing is recorded, not even for a truncated datagram, which is
// counted all the same; and a key the callback added to a buffer that is
// then reused for the next datagram is gone.
TEST(ReceiveInformationTest, OffByDefaultNothingIsRecordedAndTruncationIsStillCounted) {
  MetaInbox inbox(MetaInbox::Mode::kAddOwnKey);
  RouteFixture fixture(kLoopbackRoutes[0], 0);
  fixture.start(inbox);
  for (size_t size : {100u, 5000u, 4096u, 30u}) fixture.send(size);
  ASSERT_TRUE(inbox.waitForCount(4));
  const std::vector<Seen> seen = inbox.seen();
  const size_t kDelivered[] = {100, 4096, 4096, 30};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kDelivered[i], seen[i].size);
    EXPECT_EQ(0u, seen[i].entries);
  }
  const Sock_stats stats = fixture.stats();
  EXPECT_EQ(1u, stats.truncated_datagrams);
  EXPECT_EQ(4u, stats.received_datagrams);
  EXPECT_EQ(100u + 4096 + 4096 + 30, stats.received_bytes);
}

TEST(ReceiveInformationTest, TruncatedDatagramCarriesItsFullSizeAndTheNextOneDoesNot) {
  MetaInbox inbox;
  RouteFixture fixture(kLoopbackRoutes[1], kAllRxInfo);
  fixture.start(inbox);
  for (size_t size : {5000u, 100u, 4097u, 4096u}) fixture.sendMarked(0xB8, size);
  ASSERT_TRUE(inbox.waitForCount(4));
  const std::vector<Seen> seen = inbox.seen();
  const struct {
    size_t delivered;
    std::optional<int32_t> original;
  } kExpected[] = {{4096, 5000}, {100, std::nullopt}, {4096, 4097}, {4096, std::nullopt}};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kExpected[i].delivered, seen[i].size);
    EXPECT_EQ(kExpected[i].original, seen[i].originalSize);
    EXPECT_TRUE(seen[i].timeNs.has_value());
    EXPECT_EQ(std::optional<int32_t>(0xB8), seen[i].tos);
  }
  EXPECT_EQ(2u, fixture.stats().truncated_datagrams);
}

// A caller that keeps a datagram's message but not its buffer keeps what
// that datagram carried: later datagrams do not write into it.
TEST(ReceiveInformationTest, AMessageKeptWithoutItsBufferStaysTheDatagramsOwn) {
  MetaInbox inbox(MetaInbox::Mode::kKeepOnlyMeta);
  RouteFixture fixture(kLoopbackRoutes[0], kAllRxInfo);
  fixture.start(inbox);
  for (int i = 0; i < 4; ++i) fixture.sendMarked(i << 2, i == 0 ? 5000 : 50);
  ASSERT_TRUE(inbox.waitForCount(4));
  fixture.wrapper->setRxCallBack(nullptr, nullptr);
  const auto kept = inbox.kept();
  ASSERT_EQ(4u, kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(i);
    const Seen now = seenIn(kept[i]);
    EXPECT_EQ(static_cast<int32_t>(i << 2), now.tos);
    EXPECT_EQ(i == 0 ? std::optional<int32_t>(5000) : std::nullopt, now.originalSize);
    EXPECT_EQ(inbox.seen()[i].timeNs, now.timeNs);
  }
}

// Options a caller may have on its own socket before the object adopts it,
// each adding control messages of its own beside the library's.
struct CallerOption {
  int level;
  int name;
};

struct CallerOptions {
  const char* name;
  Family family;
  std::vector<CallerOption> options;
};

const CallerOption kTimestamping = {SOL_SOCKET, SO_TIMESTAMPING};

const CallerOptions kCallerOptions[] = {
    {"IPv4 packet information", Family::kV4, {{IPPROTO_IP, IP_PKTINFO}}},
    {"IPv4 TTL", Family::kV4, {{IPPROTO_IP, IP_RECVTTL}}},
    {"IPv4 original destination", Family::kV4, {{IPPROTO_IP, IP_RECVORIGDSTADDR}}},
    {"queue overflow count", Family::kV4, {{SOL_SOCKET, SO_RXQ_OVFL}}},
    {"microsecond timestamp", Family::kV4, {{SOL_SOCKET, SO_TIMESTAMP}}},
    {"IPv4, all of them",
     Family::kV4,
     {{IPPROTO_IP, IP_PKTINFO},
      {IPPROTO_IP, IP_RECVTTL},
      {IPPROTO_IP, IP_RECVORIGDSTADDR},
      {SOL_SOCKET, SO_RXQ_OVFL},
      kTimestamping}},
    {"IPv6 packet information", Family::kV6, {{IPPROTO_IPV6, IPV6_RECVPKTINFO}}},
    {"IPv6 hop limit", Family::kV6, {{IPPROTO_IPV6, IPV6_RECVHOPLIMIT}}},
    {"IPv6, all of them with the IPv4 ones for mapped peers",
     Family::kV6,
     {{IPPROTO_IPV6, IPV6_RECVPKTINFO},
      {IPPROTO_IPV6, IPV6_RECVHOPLIMIT},
      {IPPROTO_IPV6, IPV6_RECVORIGDSTADDR},
      {IPPROTO_IP, IP_PKTINFO},
      {IPPROTO_IP, IP_RECVTTL},
      {IPPROTO_IP, IP_RECVORIGDSTADDR},
      {SOL_SOCKET, SO_RXQ_OVFL},
      kTimestamping}},
};

void switchOn(int fd, const CallerOption& option) {
  // Software receive timestamps, reported: what a caller measuring arrival
  // in nanoseconds of its own asks for.
  const int value = option.name == SO_TIMESTAMPING && option.level == SOL_SOCKET
                        ? SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE
                        : 1;
  ASSERT_EQ(0, setsockopt(fd, option.level, option.name, &value, sizeof(value)))
      << option.level << "/" << option.name;
}

// A socket of the caller's own, with its options on, adopted by a wrapper
// that asks for arrival time and TOS.
class AdoptedWithOptions {
 public:
  explicit AdoptedWithOptions(Family family) : owned(family), peer(family) {}

  void adopt(uint32_t mask) {
    Sock_param param = loopbackRecord(owned.family(), peer.port());
    param.sockfd = owned.fd();
    wrapper = new SocketWrapper();
    wrapper->setParam(param);
    ASSERT_EQ(0, wrapper->setRxInfo(mask));
    wrapper->setRxCallBack(&inbox, MetaInbox::callback);
  }
  void sendMarked(int trafficClass, size_t count) {
    const bool v4 = peer.family() == Family::kV4;
    ASSERT_EQ(0, setsockopt(peer.fd(), v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_TOS : IPV6_TCLASS,
                            &trafficClass, sizeof(int)));
    const std::vector<uint8_t> bytes(120, 0x80);
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(120, peer.sendTo(owned.port(), bytes));
  }
  ~AdoptedWithOptions() {
    if (wrapper != nullptr) wrapper->setRxCallBack(nullptr, nullptr);
  }

  LogCapture log;
  UdpPeer owned;  // outlives the wrapper
  UdpPeer peer;
  MetaInbox inbox;
  android::sp<SocketWrapper> wrapper;
};

TEST(ReceiveInformationTest, ACallersOwnOptionsLeaveRoomForTheLibrarysInformation) {
  constexpr size_t kDatagrams = 5;
  for (const CallerOptions& row : kCallerOptions) {
    SCOPED_TRACE(row.name);
    AdoptedWithOptions scene(row.family);
    for (const CallerOption& option : row.options) switchOn(scene.owned.fd(), option);
    scene.adopt(kAllRxInfo);
    scene.sendMarked(0xB8, kDatagrams);
    ASSERT_TRUE(scene.inbox.waitForCount(kDatagrams));
    const std::vector<Seen> seen = scene.inbox.seen();
    for (size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(std::optional<int32_t>(0xB8), seen[i].tos);
      EXPECT_TRUE(seen[i].timeNs.has_value());
    }
    EXPECT_EQ(0u, statsOf(*scene.wrapper).control_truncated);
  }
}

// An IPv6 destination options header of 1024 bytes, made of options that a
// receiver skips when it does not know them.
std::vector<uint8_t> largeDestinationOptions() {
  std::vector<uint8_t> header(1024, 0);
  header[1] = static_cast<uint8_t>(header.size() / 8 - 1);
  size_t at = 2;
  for (int option = 0; option < 4; ++option) {
    header[at] = 0x1E;  // experimental, skipped when unknown
    header[at + 1] = 253;
    at += 255;
  }
  header[at] = 1;  // PadN of no bytes: the header ends on its 8-byte boundary
  return header;
}

// Control messages that no room can be made for (an extension header's
// copy) are cut and counted; the library's own come before them and stay.
TEST(ReceiveInformationTest, ControlDataCutForWantOfRoomIsCounted) {
  if (!isRoot()) GTEST_SKIP() << "sending IPv6 destination options needs CAP_NET_RAW (root)";
  AdoptedWithOptions scene(Family::kV6);
  switchOn(scene.owned.fd(), {IPPROTO_IPV6, IPV6_RECVDSTOPTS});
  const std::vector<uint8_t> options = largeDestinationOptions();
  ASSERT_EQ(0, setsockopt(scene.peer.fd(), IPPROTO_IPV6, IPV6_DSTOPTS, options.data(),
                          static_cast<socklen_t>(options.size())));
  scene.adopt(kAllRxInfo);
  scene.sendMarked(0x2E, 3);
  ASSERT_TRUE(scene.inbox.waitForCount(3));
  for (const Seen& seen : scene.inbox.seen()) {
    EXPECT_EQ(std::optional<int32_t>(0x2E), seen.tos);
    EXPECT_TRUE(seen.timeNs.has_value());
  }
  EXPECT_EQ(3u, statsOf(*scene.wrapper).control_truncated);
}

TEST(ReceiveInformationTest, MaskIsRefusedWithUnknownBitsOrWhileReceiving) {
  ReceivingWrapper rx;
  SocketWrapper& wrapper = *rx.wrapper();
  for (uint32_t mask : {1u << 2, 1u << 31, 0xFFFFFFFFu}) {
    EXPECT_EQ(-EINVAL, wrapper.setRxInfo(mask)) << mask;
  }
  for (uint32_t mask : {0u, uint32_t{RX_INFO_ARRIVAL_TIME}, uint32_t{RX_INFO_TOS}, kAllRxInfo}) {
    EXPECT_EQ(0, wrapper.setRxInfo(mask)) << mask;
  }
  RxInbox inbox;
  rx.startAndWaitUntilWaiting(inbox);
  EXPECT_EQ(-EBUSY, wrapper.setRxInfo(0));
  EXPECT_EQ(-EINVAL, wrapper.setRxInfo(1u << 5));
  rx.stop();
  EXPECT_EQ(0, wrapper.setRxInfo(0));
}

}  // namespace
}  // namespace test
}  // namespace quorin
