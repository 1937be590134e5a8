// SPDX-License-Identifier: Apache-2.0
// Misuse from the callback: stopping its own object, or dropping the last
// strong reference to it, would join the receive thread from itself. Both end
// in the fatal assertion with a message naming the cause; a callback that
// keeps to the contract (acting on another object, or dropping a reference
// that is not the last) works as before.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/data_usage_log.h"
#include "support/log_capture.h"
#include "support/receiving_wrapper.h"
#include "support/rx_inbox.h"
#include "support/socket_probe.h"
#include "support/udp_peer.h"

#include <chrono>
#include <thread>

namespace quorin {
namespace test {
namespace {

// Objects for a death-test child. No log capture here: the library's lines
// go to standard error, where the death test reads them.
struct ChildScene {
  UdpPeer peer{Family::kV4};
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  uint16_t port = 0;
  ChildScene() {
    wrapper->setParam(loopbackRecord(Family::kV4, peer.port()));
    port = localPortOf(paramOf(*wrapper).sockfd);
  }
  // Feeds one datagram and gives the receive thread time to die on it. The
  // callback may clear `wrapper`, so it is not touched here any more.
  void feedAndWait() {
    peer.sendTo(port, patternDatagram(16, 1));
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
};

int stopOwnObject(void* cookie, const android::sp<android::ABuffer>&) {
  static_cast<SocketWrapper*>(cookie)->setRxCallBack(nullptr, nullptr);
  return 0;
}

int dropOwnLastReference(void* cookie, const android::sp<android::ABuffer>&) {
  static_cast<android::sp<SocketWrapper>*>(cookie)->clear();
  return 0;
}

class ReliabilityMisuseDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ReliabilityMisuseDeathTest, StopFromItsOwnCallbackIsFatal) {
  EXPECT_DEATH(
      {
        ChildScene scene;
        scene.wrapper->setRxCallBack(scene.wrapper.get(), stopOwnObject);
        scene.feedAndWait();
      },
      "@@@ ASSERT @@@: \\(.*receive_thread\\.cpp:[0-9]+\\)setRxCallBack called from "
      "receiveThread");
}

TEST_F(ReliabilityMisuseDeathTest, LastReferenceDroppedInItsOwnCallbackIsFatal) {
  EXPECT_DEATH(
      {
        ChildScene scene;
        scene.wrapper->setRxCallBack(&scene.wrapper, dropOwnLastReference);
        scene.feedAndWait();
      },
      "@@@ ASSERT @@@: \\(.*socket_wrapper\\.cpp:[0-9]+\\)~SocketWrapper called from "
      "receiveThread");
}

// The callback of one object stops and releases another one.
struct Neighbour {
  android::sp<SocketWrapper> other;
  RxInbox seen;
};

int stopAndDropNeighbour(void* cookie, const android::sp<android::ABuffer>& buffer) {
  auto* self = static_cast<Neighbour*>(cookie);
  if (self->other != nullptr) {
    self->other->setRxCallBack(nullptr, nullptr);
    self->other.clear();
  }
  return RxInbox::callback(&self->seen, buffer);
}

TEST(ReliabilityMisuseTest, CallbackMayStopAndDestroyAnotherObject) {
  ReceivingWrapper rx;
  UdpPeer otherPeer(Family::kV4);
  Neighbour neighbour;
  neighbour.other = new SocketWrapper();
  neighbour.other->setParam(loopbackRecord(Family::kV4, otherPeer.port()));
  const int otherFd = paramOf(*neighbour.other).sockfd;
  RxInbox otherInbox;
  neighbour.other->setRxCallBack(&otherInbox, RxInbox::callback);
  rx.wrapper()->setRxCallBack(&neighbour, stopAndDropNeighbour);

  rx.send(patternDatagram(16, 1));
  ASSERT_TRUE(neighbour.seen.waitForCount(1));
  EXPECT_TRUE(dataUsageOf(rx.log(), otherFd).has_value()) << "the other object was destroyed";
  rx.send(patternDatagram(16, 2));
  ASSERT_TRUE(neighbour.seen.waitForCount(2));
  EXPECT_EQ(2, neighbour.seen.deliveries()[1].slot);
  rx.stop();
  EXPECT_EQ(2u, rx.log().count("receiveThread:leave ERROR=0"));
  EXPECT_EQ(0u, rx.log().countPrefix("@@@ ASSERT @@@"));
}

struct ExtraReference {
  android::sp<SocketWrapper> extra;
  RxInbox seen;
};

int dropExtraReference(void* cookie, const android::sp<android::ABuffer>& buffer) {
  auto* self = static_cast<ExtraReference*>(cookie);
  self->extra.clear();
  return RxInbox::callback(&self->seen, buffer);
}

TEST(ReliabilityMisuseTest, CallbackMayDropAReferenceThatIsNotTheLast) {
  ReceivingWrapper rx;
  ExtraReference reference;
  reference.extra = rx.wrapper();
  ASSERT_EQ(2, rx.wrapper()->getStrongCount());
  rx.wrapper()->setRxCallBack(&reference, dropExtraReference);
  rx.send(patternDatagram(16, 1));
  ASSERT_TRUE(reference.seen.waitForCount(1));
  EXPECT_EQ(1, rx.wrapper()->getStrongCount());
  rx.send(patternDatagram(16, 2));
  ASSERT_TRUE(reference.seen.waitForCount(2));
  rx.stop();
  EXPECT_TRUE(rx.log().contains("receiveThread:leave ERROR=0"));
  EXPECT_EQ(0u, rx.log().countPrefix("@@@ ASSERT @@@"));
}

}  // namespace
}  // namespace test
}  // namespace quorin
