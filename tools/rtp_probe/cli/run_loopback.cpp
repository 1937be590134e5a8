// SPDX-License-Identifier: Apache-2.0
#include "cli/run_loopback.h"

#include "cli/library_result.h"
#include "cli/periodic_lines.h"
#include "cli/run_figures.h"
#include "cli/settings_from_options.h"
#include "report/interval_lines.h"
#include "report/status_line.h"
#include "session/clock.h"
#include "session/packet_log.h"
#include "session/probe_socket.h"
#include "session/rtp_receiver.h"
#include "session/rtp_sender.h"
#include "session/send_loop.h"
#include "session/socket_param.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>

namespace rtp_probe {
namespace {

// Time the last packets get to reach the receive thread after the last send.
constexpr auto kDrainTimeout = std::chrono::milliseconds(2000);
constexpr auto kDrainSlice = std::chrono::milliseconds(20);

struct LoopbackPair {
  android::sp<SocketWrapper> receiver;
  android::sp<SocketWrapper> sender;
  int receiverFd = -1;  // The probe's: the library does not close an adopted socket.
  int senderFd = -1;
};

bool setUpPair(const RunEnvironment& environment, LoopbackPair* pair) {
  const SocketSettings& settings = environment.socketSettings;
  const int family = environment.options.ipv6 ? AF_INET6 : AF_INET;
  std::string problem;
  pair->receiverFd = bindUdpSocket(loopbackEndpoint(family, 0), &problem);
  if (pair->receiverFd < 0) {
    std::cerr << "rtp-probe: " << problem << '\n';
    return false;
  }
  const Endpoint receiverAddress = *localEndpointOf(pair->receiverFd);
  pair->receiver = new SocketWrapper();
  const int received =
      pair->receiver->setParam(adoptedSocketParam(settings, pair->receiverFd, receiverAddress));
  if (!libraryCallSucceeded(received, "set up the receiving socket")) return false;
  pair->sender = new SocketWrapper();
  if (settings.ecn) pair->sender->setEcn(*settings.ecn);
  const int sent = pair->sender->setParam(
      createdSocketParam(settings, loopbackEndpoint(family, 0), receiverAddress));
  if (!libraryCallSucceeded(sent, "set up the sending socket")) return false;
  Sock_param inForce;
  pair->sender->getParam(&inForce);
  pair->senderFd = inForce.sockfd;
  return true;
}

void tearDown(LoopbackPair* pair) {
  pair->sender.clear();
  pair->receiver.clear();
  if (pair->receiverFd >= 0) close(pair->receiverFd);
}

// Waits for the packets that left, until the drain timeout or a stop.
void drain(RtpReceiver& receiver, uint64_t sent, const StopSignal& stop) {
  const auto deadline = std::chrono::steady_clock::now() + kDrainTimeout;
  while (!stop.requested() && std::chrono::steady_clock::now() < deadline) {
    if (receiver.waitForDatagrams(sent, kDrainSlice)) return;
  }
}

void sendAndDrain(const RunEnvironment& environment, LoopbackPair& pair, RtpReceiver& receiver,
                  ProbeReport* report) {
  const ProbeOptions& options = environment.options;
  report->plan = randomPlan(options.count, options.rate, options.size, options.durationSeconds,
                            options.framePackets);
  report->send = SendResult();
  RtpSender sender(*pair.sender, *report->plan, monotonicNs());
  PeriodicJobs jobs;
  StatusLine status(wantsStatusLine(options));
  addLibraryLogJob(jobs, status, environment.libraryLog);
  addStatusJob(jobs, status, [&] {
    return sendStatus(*report->send) + ", " + receiveStatus(receiver.summary(false));
  });
  IntervalLines lines(options.json, std::cout, status, sender.startNs());
  addIntervalJob(jobs, options.intervalSeconds,
                 [&](int64_t nowNs) { lines.printReceive(receiver.intervalSummary(), nowNs); });
  sendStream(sender, *report->plan, environment.stop, jobs, &*report->send);
  drain(receiver, report->send->sent, environment.stop);
}

}  // namespace

std::optional<ProbeReport> runLoopback(const RunEnvironment& environment) {
  const ProbeOptions& options = environment.options;
  LoopbackPair pair;
  if (!setUpPair(environment, &pair)) {
    tearDown(&pair);
    return std::nullopt;
  }
  ProbeReport report;
  report.mode = ProbeMode::kLoopback;
  report.local = formatEndpoint(*localEndpointOf(pair.senderFd));
  report.peer = formatEndpoint(*localEndpointOf(pair.receiverFd));
  report.typeOfService =
      readTypeOfService(pair.senderFd, options.ipv6 ? AF_INET6 : AF_INET, "sending");

  RtpReceiver receiver(receiveSettingsOf(options));
  std::unique_ptr<PacketLog> log;
  if (!options.csvPath.empty()) {
    std::string problem;
    log = PacketLog::create(options.csvPath, &problem);
    if (!log) {
      std::cerr << "rtp-probe: " << problem << '\n';
      tearDown(&pair);
      return std::nullopt;
    }
    receiver.logPacketsTo(log.get());
  }
  if (!libraryCallSucceeded(receiver.startOn(*pair.receiver), "start receiving")) {
    tearDown(&pair);
    return std::nullopt;
  }
  sendAndDrain(environment, pair, receiver, &report);
  pair.receiver->setRxCallBack(nullptr, nullptr);
  report.slotMismatches = receiver.slotMismatches();
  report.receivedTos = receiver.receivedTos();
  report.receive = receiver.summary(true);

  report.library.push_back(libraryReport("sender", *pair.sender, pair.senderFd));
  countDroppedSends(report.library.back(), 0, options.size, &*report.send);
  report.library.push_back(libraryReport("receiver", *pair.receiver, pair.receiverFd));
  if (report.library.back().stats) report.kernelDrops = report.library.back().stats->kernel_drops;
  report.interrupted = environment.stop.bySignal();
  if (log && !log->close()) std::cerr << "rtp-probe: --csv: a write failed\n";
  tearDown(&pair);
  return report;
}

}  // namespace rtp_probe
