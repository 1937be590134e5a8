// `send`: one SocketWrapper whose socket the library creates, binds to
// --local (any address of the peer's family by default) and connects to --peer.

#include "clock.h"
#include "probe_run.h"
#include "probe_socket.h"
#include "rtp_sender.h"
#include "send_loop.h"
#include "status_line.h"

#include <iostream>

namespace rtp_probe {

std::optional<ProbeReport> runSend(const RunEnvironment& environment) {
  const ProbeOptions& options = environment.options;
  const Endpoint peer = *options.peer;
  const Endpoint local = options.local ? *options.local : wildcardEndpoint(peer.family, 0);
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  if (options.ecn) wrapper->setEcn(*options.ecn);
  wrapper->setParam(createdSocketParam(options, local, peer));
  Sock_param inForce;
  wrapper->getParam(&inForce);
  if (inForce.sockfd < 0) {
    std::cerr << "rtp-probe: the library could not set up a socket on " << formatEndpoint(local)
              << " (see its log)\n";
    return std::nullopt;
  }

  ProbeReport report;
  report.mode = ProbeMode::kSend;
  report.local = formatEndpoint(*localEndpointOf(inForce.sockfd));
  report.peer = formatEndpoint(peer);
  report.typeOfService = readTypeOfService(inForce.sockfd, peer.family, "sending");
  report.plan = randomPlan(options.count, options.rate, options.size, options.durationSeconds,
                           options.framePackets);
  report.send = SendResult();
  {
    RtpSender sender(*wrapper, *report.plan, monotonicNs());
    PeriodicJobs jobs;
    StatusLine status(!options.json);
    addStatusJob(jobs, status, [&] { return sendStatus(*report.send); });
    sendStream(sender, *report.plan, environment.stop, jobs, &*report.send);
  }
  report.library.push_back(libraryReport("sender", *wrapper, inForce.sockfd));
  countDroppedSends(report.library.back(), 0, options.size, &*report.send);
  report.kernelDrops = report.library.back().stats ? report.library.back().stats->kernel_drops : -1;
  report.interrupted = environment.stop.bySignal();
  wrapper.clear();
  return report;
}

}  // namespace rtp_probe
