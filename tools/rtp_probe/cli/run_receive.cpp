// SPDX-License-Identifier: Apache-2.0
#include "cli/run_receive.h"

#include "cli/library_result.h"
#include "cli/metrics_export.h"
#include "cli/periodic_lines.h"
#include "cli/run_figures.h"
#include "cli/settings_from_options.h"
#include "report/interval_lines.h"
#include "report/status_line.h"
#include "session/clock.h"
#include "session/packet_log.h"
#include "session/periodic_jobs.h"
#include "session/probe_socket.h"
#include "session/receiver_session.h"
#include "session/rtcp_channel.h"
#include "session/rtp_receiver.h"
#include "session/socket_param.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

namespace rtp_probe {
namespace {

struct ReceiveSocket {
  android::sp<SocketWrapper> wrapper;
  int fd = -1;
  int ownFd = -1;  // Bound by the probe, closed by it after the object is gone.
};

bool setUpReceiver(const RunEnvironment& environment, ReceiveSocket* socket) {
  const ProbeOptions& options = environment.options;
  const SocketSettings& settings = environment.socketSettings;
  const Endpoint local = *options.local;
  socket->wrapper = new SocketWrapper();
  int result = 0;
  if (options.peer) {
    result = socket->wrapper->setParam(createdSocketParam(settings, local, *options.peer));
  } else {
    std::string problem;
    socket->ownFd = bindUdpSocket(local, &problem);
    if (socket->ownFd < 0) {
      std::cerr << "rtp-probe: " << problem << '\n';
      return false;
    }
    result = socket->wrapper->setParam(adoptedSocketParam(settings, socket->ownFd, local));
  }
  if (!libraryCallSucceeded(result, "set up a socket on " + formatEndpoint(local))) return false;
  Sock_param inForce;
  socket->wrapper->getParam(&inForce);
  socket->fd = inForce.sockfd;
  const int coalesced = options.gro ? socket->wrapper->setRxGro(true) : 0;
  if (coalesced != 0) {
    std::cerr << "rtp-probe: --gro: " << strerror(-coalesced) << '\n';
    return false;
  }
  return true;
}

void tearDown(ReceiveSocket* socket) {
  socket->wrapper.clear();
  if (socket->ownFd >= 0) close(socket->ownFd);
}

// The pieces of a receiving run beside its socket, in the order they are
// set up; torn down in reverse.
struct ReceiveRun {
  explicit ReceiveRun(const ProbeOptions& options) : receiver(receiveSettingsOf(options)) {}
  std::unique_ptr<PacketLog> log;
  RtpReceiver receiver;
  std::optional<RtcpChannel> rtcp;
  std::unique_ptr<ReceiverSession> session;
  // Last: its scrapes read the receiver until it is gone.
  std::unique_ptr<MetricsExport> metrics;
};

bool setUpRun(const ProbeOptions& options, ReceiveSocket& socket, StopSignal& stop,
              ReceiveRun* run) {
  std::string problem;
  if (!options.csvPath.empty()) {
    run->log = PacketLog::create(options.csvPath, &problem);
    if (!run->log) {
      std::cerr << "rtp-probe: " << problem << '\n';
      return false;
    }
    run->receiver.logPacketsTo(run->log.get());
  }
  if (options.count > 0) run->receiver.endRunAfter(options.count, &stop);
  if (options.metrics) {
    RtpReceiver& receiver = run->receiver;
    const PlayoutDelays delays = receiveSettingsOf(options).playoutDelays;
    run->metrics = MetricsExport::start(
        *options.metrics,
        [&receiver, delays] { return metricsSnapshotOf(receiver.summary(false), delays); },
        &problem);
    if (!run->metrics) {
      std::cerr << "rtp-probe: " << problem << '\n';
      return false;
    }
  }
  if (!options.rtcp) return true;
  run->rtcp =
      openRtcpChannel(rtcpChannelSettingsOf(options), *socket.wrapper, *localEndpointOf(socket.fd),
                      /*anyLocalPort=*/false, options.peer, &problem);
  if (!run->rtcp) {
    std::cerr << "rtp-probe: " << problem << '\n';
    return false;
  }
  run->session =
      std::make_unique<ReceiverSession>(*run->rtcp->transport, run->receiver, options.peer,
                                        maxStreamsOf(options), options.rtcpIntervalSeconds);
  run->session->sendExtendedReports(options.extendedReports);
  if (MuxedRtcp* muxed = run->rtcp->muxed) {
    // Without --peer the socket hears every sender: each is answered at the
    // address its RTCP came from.
    run->receiver.passRtcpTo(
        [muxed](const uint8_t* data, size_t size, const std::optional<Endpoint>& from,
                int64_t arrivalNs) { muxed->deliver(data, size, from, arrivalNs); });
  }
  return true;
}

// How long each stream was silent before the end, unless its sender said it
// had left. Streams that never arrived on the wall clock are left unmeasured.
void countSilentTails(const ReceiverSession* session, int64_t endNs, ReceiveSummary* summary) {
  for (StreamReport& stream : summary->streams) {
    if (session != nullptr && session->saidBye(stream.ssrc)) {
      stream.silentTailMs = 0;
      continue;
    }
    int64_t silenceNs = 0;
    if (__builtin_sub_overflow(endNs, stream.counts.lastArrivalNs, &silenceNs)) continue;
    stream.silentTailMs = static_cast<double>(std::max<int64_t>(silenceNs, 0)) / 1e6;
  }
}

// Until --duration seconds or a signal; --count ends the run from the
// receiver's side.
void receiveUntilDone(const RunEnvironment& environment, ReceiveRun& run) {
  const ProbeOptions& options = environment.options;
  PeriodicJobs jobs;
  StatusLine status(wantsStatusLine(options));
  addLibraryLogJob(jobs, status, environment.libraryLog);
  addStatusJob(jobs, status, [&] { return receiveStatus(run.receiver.summary(false)); });
  IntervalLines lines(options.json, std::cout, status, monotonicNs());
  addIntervalJob(jobs, options.intervalSeconds,
                 [&](int64_t nowNs) { lines.printReceive(run.receiver.intervalSummary(), nowNs); });
  if (run.session) run.session->start(jobs);
  const int64_t end = options.durationSeconds > 0
                          ? monotonicNs() + static_cast<int64_t>(options.durationSeconds * 1e9)
                          : kNever;
  jobs.sleepUntil(end, environment.stop);
}

// What the kernel already holds for the socket when the run ends was sent
// within the run: the receive thread reads it before it stops, for a short
// while at most, so that no flood holds the end back.
void readWhatIsQueued(int fd) {
  constexpr auto kLongest = std::chrono::milliseconds(100);
  const auto deadline = std::chrono::steady_clock::now() + kLongest;
  int queued = 0;
  while (ioctl(fd, FIONREAD, &queued) == 0 && queued > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::optional<ProbeReport> runReceive(const RunEnvironment& environment) {
  const ProbeOptions& options = environment.options;
  ReceiveSocket socket;
  ReceiveRun run(options);
  if (!setUpReceiver(environment, &socket) || !setUpRun(options, socket, environment.stop, &run)) {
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

  if (!libraryCallSucceeded(run.receiver.startOn(*socket.wrapper), "start receiving")) {
    tearDown(&socket);
    return std::nullopt;
  }
  receiveUntilDone(environment, run);
  // A run that --count ended has all it asked for.
  if (options.count == 0) readWhatIsQueued(socket.fd);
  socket.wrapper->setRxCallBack(nullptr, nullptr);
  // On the clock of the arrivals, before the RTCP session winds down.
  const int64_t endNs = wallClockNs();
  if (run.session) {
    run.session->finish();
    report.rtcpEnabled = true;
    report.rtcp = run.session->summary();
  }
  report.interrupted = environment.stop.bySignal();
  report.slotMismatches = run.receiver.slotMismatches();
  report.receivedTos = run.receiver.receivedTos();
  report.receive = run.receiver.summary(true);
  if (run.session) {
    // The round trip an extended report's DLRR gave goes into the delay of
    // the voice estimates.
    report.receive->roundTripMs = report.rtcp.rttMs;
    run.session->countLossAtEnds(&*report.receive);
  }
  countSilentTails(run.session.get(), endNs, &*report.receive);
  rateStreams(&*report.receive);
  if (run.metrics) {
    run.metrics->showFinal(
        metricsSnapshotOf(*report.receive, receiveSettingsOf(options).playoutDelays));
    // A run its signal ended is wanted over at once.
    if (options.metricsLingerSeconds > 0 && !environment.stop.bySignal()) {
      run.metrics->lingerUntilScraped(options.metricsLingerSeconds, environment.stop);
    }
  }
  report.library.push_back(libraryReport("receiver", *socket.wrapper, socket.fd));
  if (report.library.back().stats) report.kernelDrops = report.library.back().stats->kernel_drops;
  if (run.log && !run.log->close()) std::cerr << "rtp-probe: --csv: a write failed\n";
  tearDown(&socket);
  return report;
}

}  // namespace rtp_probe
