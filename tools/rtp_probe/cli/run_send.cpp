// SPDX-License-Identifier: Apache-2.0
#include "cli/run_send.h"

#include "cli/library_result.h"
#include "cli/periodic_lines.h"
#include "cli/run_figures.h"
#include "cli/settings_from_options.h"
#include "report/interval_lines.h"
#include "report/status_line.h"
#include "session/clock.h"
#include "session/probe_socket.h"
#include "session/rtcp_channel.h"
#include "session/rtp_sender.h"
#include "session/send_loop.h"
#include "session/sender_session.h"
#include "session/socket_param.h"

#include <iostream>
#include <memory>

namespace rtp_probe {
namespace {

// The pieces of a sending run beside its socket; torn down in reverse.
struct SendRun {
  SendRun(SocketWrapper& wrapper, const SendPlan& plan) : sender(wrapper, plan, monotonicNs()) {}
  RtpSender sender;
  std::optional<RtcpChannel> rtcp;
  std::unique_ptr<SenderSession> session;
};

android::sp<SocketWrapper> setUpSocket(const RunEnvironment& environment, const Endpoint& local,
                                       Sock_param* inForce) {
  const SocketSettings& settings = environment.socketSettings;
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  if (settings.ecn) wrapper->setEcn(*settings.ecn);
  const int result =
      wrapper->setParam(createdSocketParam(settings, local, *environment.options.peer));
  if (!libraryCallSucceeded(result, "set up a socket on " + formatEndpoint(local))) return nullptr;
  wrapper->getParam(inForce);
  return wrapper;
}

bool setUpRtcp(const ProbeOptions& options, SocketWrapper& wrapper, int fd, const SendPlan& plan,
               SendRun* run) {
  if (!options.rtcp) return true;
  std::string problem;
  run->rtcp = openRtcpChannel(rtcpChannelSettingsOf(options), wrapper, *localEndpointOf(fd),
                              /*anyLocalPort=*/!options.local, options.peer, &problem);
  if (!run->rtcp) {
    std::cerr << "rtp-probe: " << problem << '\n';
    return false;
  }
  run->session = std::make_unique<SenderSession>(*run->rtcp->transport, plan, run->sender,
                                                 *options.peer, options.rtcpIntervalSeconds);
  run->session->sendExtendedReports(options.extendedReports);
  if (run->rtcp->muxed == nullptr) return true;
  return libraryCallSucceeded(run->rtcp->muxed->readFrom(wrapper), "start receiving RTCP");
}

void sendAll(const RunEnvironment& environment, SendRun& run, const SendPlan& plan,
             SendResult* result) {
  const ProbeOptions& options = environment.options;
  PeriodicJobs jobs;
  StatusLine status(wantsStatusLine(options));
  addLibraryLogJob(jobs, status, environment.libraryLog);
  addStatusJob(jobs, status, [&] { return sendStatus(*result); });
  IntervalLines lines(options.json, std::cout, status, run.sender.startNs());
  addIntervalJob(jobs, options.intervalSeconds, [&](int64_t nowNs) {
    lines.printSend(*result, run.session ? run.session->summary() : RtcpSummary(), nowNs);
  });
  if (run.session) run.session->start(jobs);
  sendStream(run.sender, plan, environment.stop, jobs, result);
  if (options.intervalSeconds > 0) {
    lines.printSendEnd(*result, run.session ? run.session->summary() : RtcpSummary(),
                       monotonicNs());
  }
  status.clear();
  if (run.session) run.session->finish(environment.stop);
}

}  // namespace

std::optional<ProbeReport> runSend(const RunEnvironment& environment) {
  const ProbeOptions& options = environment.options;
  const Endpoint local = options.local ? *options.local : wildcardEndpoint(options.peer->family, 0);
  Sock_param inForce;
  android::sp<SocketWrapper> wrapper = setUpSocket(environment, local, &inForce);
  if (wrapper == nullptr) return std::nullopt;

  ProbeReport report;
  report.mode = ProbeMode::kSend;
  report.local = formatEndpoint(*localEndpointOf(inForce.sockfd));
  report.peer = formatEndpoint(*options.peer);
  report.typeOfService = readTypeOfService(inForce.sockfd, options.peer->family, "sending");
  report.plan = randomPlan(options.count, options.rate, options.size, options.durationSeconds,
                           options.framePackets);
  report.send = SendResult();
  SendRun run(*wrapper, *report.plan);
  if (!setUpRtcp(options, *wrapper, inForce.sockfd, *report.plan, &run)) return std::nullopt;

  sendAll(environment, run, *report.plan, &*report.send);
  if (run.rtcp && run.rtcp->muxed != nullptr) wrapper->setRxCallBack(nullptr, nullptr);
  if (run.session) {
    report.rtcpEnabled = true;
    report.rtcp = run.session->summary();
  }
  report.library.push_back(libraryReport("sender", *wrapper, inForce.sockfd));
  const uint64_t rtcpSends = run.rtcp && run.rtcp->muxed ? run.rtcp->muxed->sent() : 0;
  countDroppedSends(report.library.back(), rtcpSends, options.size, &*report.send);
  if (report.library.back().stats) report.kernelDrops = report.library.back().stats->kernel_drops;
  report.interrupted = environment.stop.bySignal();
  return report;
}

}  // namespace rtp_probe
