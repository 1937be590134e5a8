// SPDX-License-Identifier: Apache-2.0
// udp-relay: relays one UDP flow on loopback (and its RTCP ports with --rtcp)
// with a seeded plan, then prints what it did as JSON on standard output.

#include "relay_options.h"
#include "relay_summary.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>

namespace {

using quorin::testkit::UdpRelay;

void announce(const UdpRelay& relay) {
  std::cerr << "udp-relay: listening on " << relay.listenText() << ", forwarding to "
            << relay.targetText() << std::endl;
}

// The signals are blocked in every thread, the relays' included, and taken
// here only.
void waitForEnd(const sigset_t& stopSignals, const std::optional<double>& durationSeconds) {
  if (!durationSeconds) {
    while (sigwaitinfo(&stopSignals, nullptr) < 0 && errno == EINTR) {
    }
    return;
  }
  timespec left{};
  double whole = 0;
  left.tv_nsec = static_cast<long>(std::modf(*durationSeconds, &whole) * 1e9);
  left.tv_sec = static_cast<time_t>(whole);
  sigtimedwait(&stopSignals, nullptr, &left);
}

void warnOfOwnLoss(const UdpRelay& relay) {
  const quorin::testkit::RelayTruth truth = relay.truth();
  const uint64_t lost = truth.forward.ownLoss.total() + truth.reverse.ownLoss.total();
  if (lost > 0) {
    std::cerr << "udp-relay: " << lost << " datagrams of " << relay.listenText()
              << " lost by the relay itself (see own_loss)" << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  quorin::testkit::RelayOptions options;
  if (auto status =
          quorin::testkit::parseRelayArguments(argc, argv, &options, std::cout, std::cerr)) {
    return *status;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::unique_ptr<UdpRelay> rtp;
  std::unique_ptr<UdpRelay> rtcp;
  try {
    if (options.rtcp) {
      quorin::testkit::UdpRelayPair pair = quorin::testkit::makeRelayPair(
          options.config, quorin::testkit::rtcpConfigFor(options.config));
      rtp = std::move(pair.rtp);
      rtcp = std::move(pair.rtcp);
    } else {
      rtp = std::make_unique<UdpRelay>(options.config);
    }
  } catch (const std::exception& error) {
    std::cerr << "udp-relay: " << error.what() << std::endl;
    return 1;
  }
  announce(*rtp);
  if (rtcp) announce(*rtcp);

  waitForEnd(stopSignals, options.durationSeconds);
  rtp->stop();
  if (rtcp) rtcp->stop();

  nlohmann::json summary = quorin::testkit::relayToJson(*rtp);
  summary["seed"] = options.config.seed;
  warnOfOwnLoss(*rtp);
  if (rtcp) {
    summary["rtcp"] = quorin::testkit::relayToJson(*rtcp);
    warnOfOwnLoss(*rtcp);
  }
  std::cout << summary.dump(2) << std::endl;
  return 0;
}
