// SPDX-License-Identifier: Apache-2.0
// A wrapper receiving from a loopback peer over one of the loopback routes,
// with receive information asked for, for the tests of that information.
#ifndef QUORIN_TESTS_SUPPORT_ROUTE_RECEIVER_H
#define QUORIN_TESTS_SUPPORT_ROUTE_RECEIVER_H

#include <SocketWrapper.h>

#include "support/log_capture.h"
#include "support/loopback_route.h"
#include "support/meta_inbox.h"
#include "support/udp_peer.h"

#include <cstddef>
#include <cstdint>

namespace quorin {
namespace test {

class RouteReceiver {
 public:
  RouteReceiver(const LoopbackRoute& route, uint32_t mask);
  ~RouteReceiver() { wrapper->setRxCallBack(nullptr, nullptr); }
  RouteReceiver(const RouteReceiver&) = delete;
  RouteReceiver& operator=(const RouteReceiver&) = delete;

  void start(MetaInbox& inbox) { wrapper->setRxCallBack(&inbox, MetaInbox::callback); }
  // Sends `size` bytes with the peer's TOS / traffic class set to `trafficClass`.
  void sendMarked(int trafficClass, size_t size = 40);
  void send(size_t size);
  Sock_stats stats();

  LogCapture log;
  UdpPeer peer;
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  uint16_t port = 0;
};

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_ROUTE_RECEIVER_H
