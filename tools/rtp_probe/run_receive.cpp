// `recv`: one SocketWrapper receiving on --local. With --peer the library
// creates the socket and connects it, so only that peer is heard; without,
// the probe binds the socket itself and hands it over to be adopted, which
// leaves it unconnected, so that any sender is heard.

#include "clock.h"
#include "periodic_jobs.h"
#include "probe_run.h"
#include "probe_socket.h"
#include "rtp_receiver.h"
#include "status_line.h"

#include <unistd.h>

#include <chrono>
#include <iostream>

namespace rtp_probe {
namespace {

struct ReceiveSocket {
  android::sp<SocketWrapper> wrapper;
  int fd = -1;
  int ownFd = -1;  // Bound by the probe, closed by it after the object is gone.
};

bool setUpReceiver(const ProbeOptions& options, ReceiveSocket* socket) {
  const Endpoint local = *options.local;
  socket->wrapper = new SocketWrapper();
  if (options.peer) {
    socket->wrapper->setParam(createdSocketParam(options, local, *options.peer));
  } else {
    std::string problem;
    socket->ownFd = bindUdpSocket(local, &problem);
    if (socket->ownFd < 0) {
      std::cerr << "rtp-probe: " << problem << '\n';
      return false;
    }
    socket->wrapper->setParam(adoptedSocketParam(options, socket->ownFd, local));
  }
  Sock_param inForce;
  socket->wrapper->getParam(&inForce);
  socket->fd = inForce.sockfd;
  if (socket->fd < 0) {
    std::cerr << "rtp-probe: the library could not set up a socket on " << formatEndpoint(local)
              << " (see its log)\n";
    return false;
  }
  return true;
}

void tearDown(ReceiveSocket* socket) {
  socket->wrapper.clear();
  if (socket->ownFd >= 0) close(socket->ownFd);
}

// Until --duration seconds or a signal; --count ends the run from the
// receiver's side.
void receiveUntilDone(const RunEnvironment& environment, RtpReceiver& receiver) {
  const ProbeOptions& options = environment.options;
  PeriodicJobs jobs;
  StatusLine status(!options.json);
  addStatusJob(jobs, status, [&] { return receiveStatus(receiver.summary(false)); });
  const int64_t end = options.durationSeconds > 0
                          ? monotonicNs() + static_cast<int64_t>(options.durationSeconds * 1e9)
                          : kNever;
  jobs.sleepUntil(end, environment.stop);
}

}  // namespace

std::optional<ProbeReport> runReceive(const RunEnvironment& environment) {
  const ProbeOptions& options = environment.options;
  ReceiveSocket socket;
  if (!setUpReceiver(options, &socket)) {
    tearDown(&socket);
    return std::nullopt;
  }
  ProbeReport report;
  report.mode = ProbeMode::kReceive;
  report.local = formatEndpoint(*localEndpointOf(socket.fd));
  if (options.peer) report.peer = formatEndpoint(*options.peer);
  report.typeOfService = readTypeOfService(socket.fd, options.local->family, "receiving");
  std::cerr << "rtp-probe: receiving on " << report.local << " from "
            << (options.peer ? report.peer : std::string("any sender")) << std::endl;

  RtpReceiver receiver;
  if (options.count > 0) receiver.endRunAfter(options.count, &environment.stop);
  receiver.startOn(*socket.wrapper);
  receiveUntilDone(environment, receiver);
  socket.wrapper->setRxCallBack(nullptr, nullptr);
  report.slotMismatches = receiver.slotMismatches();
  report.receivedTos = receiver.receivedTos();
  report.receive = receiver.summary(true);

  report.interrupted = environment.stop.bySignal();
  report.library.push_back(libraryReport("receiver", *socket.wrapper, socket.fd));
  if (report.library.back().stats) report.kernelDrops = report.library.back().stats->kernel_drops;
  tearDown(&socket);
  return report;
}

}  // namespace rtp_probe
