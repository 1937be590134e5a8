// SPDX-License-Identifier: Apache-2.0
// A UDP relay on loopback that imposes a seeded plan of loss, duplication,
// delay and jitter on one flow and records exactly what it did, so that a
// measuring tool downstream can be checked against the truth. The kernel here
// offers no queueing discipline for that, hence a small one in user space.
//
// Datagrams arriving on the front (the listen address) leave from the relay's
// back socket towards the target; what the target sends back to that socket
// leaves from the front towards the latest source seen there at the moment
// it leaves, so that RTCP answers come back. Between two hosts, frontNetns
// and backNetns open the front socket in one network namespace and the back
// socket in another, each on that namespace's own loopback, so that the relay
// is the only route between a client in the one and a server in the other. One relay carries one
// flow: makeRelayPair sets up the RTP port and the RTCP port above it.
//
//   RelayConfig config;
//   config.target.port = receiverPort;
//   config.forward.dropRanges = {{1000, 3000}};
//   UdpRelay relay(config);                 // running; send to relay.port()
//   ...                                     // the sender sends 5000
//   relay.waitUntilSettled(RelayDirection::kForward, 5000, std::chrono::seconds(5));
//   relay.stop();
//   RelayTruth truth = relay.truth();       // 3000 dropped, one run of 3000
#ifndef QUORIN_TESTKIT_UDP_RELAY_H
#define QUORIN_TESTKIT_UDP_RELAY_H

#include "testkit/loopback_endpoint.h"
#include "testkit/relay_plan.h"
#include "testkit/relay_truth.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorin {
namespace testkit {

struct RelayConfig {
  RelayEndpoint listen;  // port 0: an ephemeral one, see UdpRelay::port()
  RelayEndpoint target;
  uint64_t seed = 1;
  DirectionPlan forward;
  DirectionPlan reverse;
  size_t recordCap = 100000;        // entries per list of the truth
  size_t heldBytesCap = 64u << 20;  // datagram bytes held for their delay
  int socketBufferBytes = 8 << 20;  // SO_RCVBUF and SO_SNDBUF of both sockets
  // Network namespaces (names under /run/netns, as `ip netns add` makes
  // them) the front and the back socket open in; empty: the caller's.
  std::string frontNetns;
  std::string backNetns;
};

class UdpRelay {
 public:
  // Binds both sockets and starts relaying. Throws std::invalid_argument on a
  // non-loopback address, a target port of 0 or a plan it cannot follow, and
  // std::system_error when a socket cannot be set up (a port in use).
  explicit UdpRelay(const RelayConfig& config);
  // Stops first.
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // The front's port and address, "127.0.0.1:P" or "[::1]:P".
  uint16_t port() const;
  std::string listenText() const;
  std::string targetText() const;

  // Where the seeded bursts of a direction fall, known before the first datagram.
  const std::vector<IndexRange>& plannedBursts(RelayDirection direction) const;

  // Waits until `count` datagrams of `direction` have been received and
  // settled: forwarded, dropped or lost by the relay. False on timeout.
  bool waitUntilSettled(RelayDirection direction, uint64_t count,
                        std::chrono::milliseconds timeout) const;

  // Joins the relay's thread and closes its sockets; datagrams still held for
  // their delay are counted as pendingAtStop. Nothing is sent after it returns.
  void stop();

  // What the relay did so far; final once stopped.
  RelayTruth truth() const;

 private:
  struct State;
  std::unique_ptr<State> mState;
};

struct UdpRelayPair {
  std::unique_ptr<UdpRelay> rtp;
  std::unique_ptr<UdpRelay> rtcp;
};

// An RTP relay from rtp.listen to rtp.target, and an RTCP relay on the ports
// one above both (rtcp's own endpoints are not used, only its seed, plans and
// caps). With a listen port of 0 it looks for a free port whose next one is
// free too.
UdpRelayPair makeRelayPair(const RelayConfig& rtp, RelayConfig rtcp);

}  // namespace testkit
}  // namespace quorin

#endif  // QUORIN_TESTKIT_UDP_RELAY_H
