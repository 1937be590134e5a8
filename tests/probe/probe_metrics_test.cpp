// SPDX-License-Identifier: Apache-2.0
// What a scrape of --metrics shows: the exposition text of a snapshot (its
// escaping, the "other" series that bounds what a stranger's SSRCs cost,
// counters that only grow as streams come and go), and the HTTP server in
// front of it as a stranger meets it (one path, a fixed number of threads
// however many connect, idle connections closed, only the address it was
// given).
#include <gtest/gtest.h>
#include <httplib.h>

#include "cli/metrics_export.h"
#include "cli/serve_metrics.h"
#include "report/metrics_text.h"
#include "session/metrics_server.h"
#include "stats/receive_statistics.h"
#include "wire/rtp_packet.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace rtp_probe {
namespace {

// The samples of an exposition, by "name{labels}"; comments must be HELP or
// TYPE, and every other line a sample.
std::map<std::string, double> samplesOf(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) continue;
    const size_t space = line.rfind(' ');
    EXPECT_NE(std::string::npos, space) << line;
    if (space == std::string::npos) continue;
    EXPECT_EQ(0u, samples.count(line.substr(0, space))) << "twice: " << line;
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// The sum of a family over all its series.
double sumOf(const std::map<std::string, double>& samples, const std::string& family) {
  double sum = 0;
  for (const auto& [series, value] : samples) {
    if (series.rfind(family + "{", 0) == 0) sum += value;
  }
  return sum;
}

StreamMetrics stream(uint32_t ssrc, uint64_t received, uint64_t lost = 0) {
  StreamMetrics metrics;
  metrics.ssrc = ssrc;
  metrics.payloadType = 0;
  metrics.source = "192.0.2.1:5004";
  metrics.received = received;
  metrics.lost = lost;
  metrics.late[0] = lost;
  metrics.jitterSeconds = 0.002;
  return metrics;
}

std::string seriesOf(uint32_t ssrc) {
  return "rtp_probe_received_packets_total{ssrc=\"" + std::to_string(ssrc) +
         "\",payload_type=\"0\",source=\"192.0.2.1:5004\"}";
}

const char* const kOtherReceived = "rtp_probe_received_packets_total{ssrc=\"other\"}";

TEST(ProbeMetricsTextTest, LabelValuesAreEscaped) {
  struct Case {
    std::string raw;
    std::string escaped;
  };
  const Case cases[] = {
      {"192.0.2.1:5004", "192.0.2.1:5004"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"\\\"\n", "\\\\\\\"\\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(c.escaped, escapedLabelValue(c.raw));
  }
  // In a sample, the value stays one label between its quotes.
  MetricsSnapshot snapshot;
  snapshot.streams.push_back(stream(7, 10));
  snapshot.streams[0].source = "x\"} 999\nrtp_probe_fake 1";
  MetricsText text;
  const std::string rendered = text.render(snapshot);
  EXPECT_EQ(std::string::npos, rendered.find("\nrtp_probe_fake")) << rendered;
  EXPECT_NE(std::string::npos, rendered.find("source=\"x\\\"} 999\\nrtp_probe_fake 1\"} 10"));
}

// Past the limit, and once gone, streams count under "other"; every family
// adds up to the snapshot's totals, and "other" never falls as streams come
// and go.
TEST(ProbeMetricsTextTest, StreamsBeyondTheLimitAndGoneOnesCountUnderOther) {
  MetricsText text(2);
  MetricsSnapshot first;
  first.streams = {stream(1, 100, 3), stream(2, 200), stream(3, 50, 1)};
  first.departed.received = 5;
  std::map<std::string, double> samples = samplesOf(text.render(first));
  EXPECT_EQ(100, samples[seriesOf(1)]);
  EXPECT_EQ(200, samples[seriesOf(2)]);
  EXPECT_EQ(0u, samples.count(seriesOf(3)));
  EXPECT_EQ(55, samples[kOtherReceived]);
  EXPECT_EQ(355, sumOf(samples, "rtp_probe_received_packets_total"));
  EXPECT_EQ(4, sumOf(samples, "rtp_probe_lost_packets_total"));
  EXPECT_EQ(1, samples["rtp_probe_late_packets_total{ssrc=\"other\",playout_ms=\"20\"}"]);
  EXPECT_EQ(0.002, samples["rtp_probe_jitter_seconds{ssrc=\"other\"}"]);

  // Stream 1 has gone (its figures departed); 3 keeps counting under
  // "other" though a place is free, and 4, new, takes the place.
  MetricsSnapshot second;
  second.streams = {stream(2, 210), stream(3, 60), stream(4, 7)};
  second.departed.received = 5 + 100;
  samples = samplesOf(text.render(second));
  EXPECT_EQ(0u, samples.count(seriesOf(1)));
  EXPECT_EQ(0u, samples.count(seriesOf(3)));
  EXPECT_EQ(7, samples[seriesOf(4)]);
  EXPECT_EQ(165, samples[kOtherReceived]);
  EXPECT_EQ(5 + 100 + 210 + 60 + 7, sumOf(samples, "rtp_probe_received_packets_total"));

  // Two streams of one SSRC and source would be one series twice.
  MetricsSnapshot twice;
  twice.streams = {stream(2, 220), stream(2, 9)};
  samples = samplesOf(text.render(twice));
  EXPECT_EQ(220, samples[seriesOf(2)]);
  EXPECT_EQ(9, samples[kOtherReceived]);
}

TEST(ProbeMetricsTextTest, LatePacketsHaveASeriesPerPlayoutDelayAndCallsTheirOwnFamilies) {
  MetricsSnapshot snapshot;
  snapshot.delays.ms = {30, 150};
  snapshot.delays.count = 2;
  snapshot.streams = {stream(9, 10)};
  snapshot.streams[0].late = {4, 1};
  MetricsText text;
  std::string rendered = text.render(snapshot);
  std::map<std::string, double> samples = samplesOf(rendered);
  const std::string labels = "ssrc=\"9\",payload_type=\"0\",source=\"192.0.2.1:5004\"";
  EXPECT_EQ(4, samples["rtp_probe_late_packets_total{" + labels + ",playout_ms=\"30\"}"]);
  EXPECT_EQ(1, samples["rtp_probe_late_packets_total{" + labels + ",playout_ms=\"150\"}"]);
  EXPECT_EQ(2 * 2, std::count_if(samples.begin(), samples.end(), [](const auto& sample) {
              return sample.first.rfind("rtp_probe_late_packets_total{", 0) == 0;
            }));
  EXPECT_EQ(std::string::npos, rendered.find("rtp_probe_calls"));

  snapshot.calls = CallCounts{2, 10, 3, 1};
  samples = samplesOf(text.render(snapshot));
  EXPECT_EQ(2, samples["rtp_probe_calls_active"]);
  EXPECT_EQ(10, samples["rtp_probe_calls_total{result=\"ok\"}"]);
  EXPECT_EQ(3, samples["rtp_probe_calls_total{result=\"refused\"}"]);
  EXPECT_EQ(1, samples["rtp_probe_calls_total{result=\"auth_failed\"}"]);
}

// A receiver's own summary: its tracked stream gets its series and the
// source it came from; the stream it evicted after a silence counts under
// "other", and so does the whole receiver once it has gone.
TEST(ProbeMetricsTextTest, AReceiversEvictedStreamsAndTheReceiverItselfDepartToOther) {
  ReceiveSettings settings;
  settings.maxStreams = 1;
  ReceiveStatistics statistics(settings);
  const auto send = [&statistics](uint32_t ssrc, uint16_t sequence, int64_t arrivalNs,
                                  uint16_t port) {
    FrameAddress from;
    from.version = 4;
    from.address[0] = 192;
    from.address[2] = 2;
    from.address[3] = 1;
    from.port = port;
    RtpHeader header;
    header.sequence = sequence;
    header.timestamp = sequence * 160u;
    header.ssrc = ssrc;
    std::vector<uint8_t> bytes(172);
    writeProbePacket(bytes.data(), bytes.size(), header, 0);
    Datagram datagram;
    datagram.data = bytes.data();
    datagram.size = bytes.size();
    datagram.arrivalNs = arrivalNs;
    datagram.source = &from;
    statistics.addDatagram(datagram);
  };
  constexpr int64_t kMs = 1000000;
  // One lost, and one 60 ms late: late at a playout delay of 20 and 50 ms.
  for (uint16_t sequence = 0; sequence < 10; ++sequence) {
    if (sequence != 5 && sequence != 7) send(0xA, sequence, kMs * 20 * sequence, 5004);
  }
  send(0xA, 7, kMs * (20 * 7 + 60), 5004);
  // Six seconds of silence free its place.
  for (uint16_t sequence = 100; sequence < 104; ++sequence) {
    send(0xB, sequence, kMs * (6000 + 20 * sequence), 5006);
  }
  const ReceiveSummary summary = statistics.summary(false);
  ASSERT_EQ(1u, summary.evictedStreams);

  const MetricsSnapshot snapshot = metricsSnapshotOf(summary, settings.playoutDelays);
  ASSERT_EQ(1u, snapshot.streams.size());
  EXPECT_EQ(0xBu, snapshot.streams[0].ssrc);
  EXPECT_EQ("192.0.2.1:5006", snapshot.streams[0].source);
  MetricsText text;
  std::map<std::string, double> samples = samplesOf(text.render(snapshot));
  EXPECT_EQ(4, samples["rtp_probe_received_packets_total{ssrc=\"11\",payload_type=\"0\","
                       "source=\"192.0.2.1:5006\"}"]);
  EXPECT_EQ(9, samples[kOtherReceived]);
  EXPECT_EQ(1, samples["rtp_probe_lost_packets_total{ssrc=\"other\"}"]);
  EXPECT_EQ(1, samples["rtp_probe_late_packets_total{ssrc=\"other\",playout_ms=\"20\"}"]);
  EXPECT_EQ(1, samples["rtp_probe_late_packets_total{ssrc=\"other\",playout_ms=\"50\"}"]);
  EXPECT_EQ(0, samples["rtp_probe_late_packets_total{ssrc=\"other\",playout_ms=\"100\"}"]);
  EXPECT_EQ(static_cast<double>(summary.received),
            sumOf(samples, "rtp_probe_received_packets_total"));

  MetricsSnapshot gone;
  addDepartedReceiver(summary, &gone.departed);
  samples = samplesOf(text.render(gone));
  EXPECT_EQ(13, samples[kOtherReceived]);
  EXPECT_EQ(13, sumOf(samples, "rtp_probe_received_packets_total")) << "a stream's series stayed";
}

// A responder's calls: those in progress have their streams' series; an
// ended call counts once, under "other", even while the server still shows
// it among the active ones; "ok" counts every call taken.
TEST(ProbeMetricsTextTest, EndedCallsCountOnceUnderOther) {
  const auto callOf = [](uint64_t id, uint32_t ssrc, uint64_t received) {
    ServedCall call;
    call.callId = id;
    StreamReport stream;
    stream.ssrc = ssrc;
    stream.counts.received = received;
    call.upstream.streams.push_back(stream);
    return call;
  };
  ServeMetrics calls{PlayoutDelays()};
  calls.callAdmitted();
  calls.callAdmitted();
  ServeCounters counts;
  counts.callsActive = 2;
  counts.callsRefused = 3;
  counts.authFailed = 4;
  counts.active = {callOf(1, 0x11, 100), callOf(2, 0x22, 40)};
  MetricsText text;
  std::map<std::string, double> samples = samplesOf(text.render(calls.snapshotOf(counts)));
  EXPECT_EQ(140, sumOf(samples, "rtp_probe_received_packets_total"));
  EXPECT_EQ(2, samples["rtp_probe_calls_active"]);

  // Call 2 ends with 50; the server has not yet taken it off its list.
  calls.callEnded(callOf(2, 0x22, 50));
  counts.active = {callOf(1, 0x11, 120), callOf(2, 0x22, 50)};
  samples = samplesOf(text.render(calls.snapshotOf(counts)));
  EXPECT_EQ(170, sumOf(samples, "rtp_probe_received_packets_total"));
  EXPECT_EQ(50, samples[kOtherReceived]);
  EXPECT_EQ(1, samples["rtp_probe_calls_active"]);
  EXPECT_EQ(2, samples["rtp_probe_calls_total{result=\"ok\"}"]);
  EXPECT_EQ(3, samples["rtp_probe_calls_total{result=\"refused\"}"]);
  EXPECT_EQ(4, samples["rtp_probe_calls_total{result=\"auth_failed\"}"]);

  counts.callsActive = 1;
  counts.active = {callOf(1, 0x11, 130)};
  samples = samplesOf(text.render(calls.snapshotOf(counts)));
  EXPECT_EQ(180, sumOf(samples, "rtp_probe_received_packets_total"));
  EXPECT_EQ(1, samples["rtp_probe_calls_active"]);
}

// --- The server ---

// Any free port of 127.0.0.1.
Endpoint loopback() { return loopbackEndpoint(AF_INET, 0); }

// The entries of a folder of /proc/self: threads, descriptors.
size_t entriesOf(const char* folder) {
  size_t count = 0;
  DIR* entries = opendir(folder);
  if (entries == nullptr) return 0;
  while (const dirent* entry = readdir(entries)) count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(entries);
  return count;
}

int connectTo(const char* address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address, &to.sin_addr);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(ProbeMetricsServerTest, ServesGetMetricsOnlyAndOnlyWhereTold) {
  std::atomic<int> renders{0};
  std::string problem;
  const std::unique_ptr<MetricsServer> server = MetricsServer::start(
      loopback(), [&] { return "n " + std::to_string(++renders) + "\n"; }, MetricsServerSettings(),
      &problem);
  ASSERT_NE(nullptr, server) << problem;
  httplib::Client client("127.0.0.1", server->local().port);
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(5));
  const httplib::Result scrape = client.Get("/metrics");
  ASSERT_TRUE(scrape) << httplib::to_string(scrape.error());
  EXPECT_EQ(200, scrape->status);
  EXPECT_EQ("n 1\n", scrape->body);
  EXPECT_EQ("text/plain; version=0.0.4; charset=utf-8", scrape->get_header_value("Content-Type"));
  for (const char* path : {"/", "/metrics/", "/metricsx", "/../metrics"}) {
    SCOPED_TRACE(path);
    const httplib::Result other = client.Get(path);
    ASSERT_TRUE(other);
    EXPECT_EQ(404, other->status);
  }
  const httplib::Result posted = client.Post("/metrics", "x", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(404, posted->status);
  EXPECT_EQ(1, renders.load());

  // All of 127/8 is this host; only the address given listens.
  const int elsewhere = connectTo("127.0.0.2", server->local().port);
  EXPECT_EQ(-1, elsewhere);
  if (elsewhere >= 0) close(elsewhere);

  // A port in use is a one-line reason.
  const std::unique_ptr<MetricsServer> second = MetricsServer::start(
      server->local(), [] { return std::string(); }, MetricsServerSettings(), &problem);
  EXPECT_EQ(nullptr, second);
  EXPECT_EQ("--metrics: cannot listen on 127.0.0.1:" + std::to_string(server->local().port) +
                ": Address already in use",
            problem);
}

// Connections that begin a request and never end it, as a stranger holds a
// server open: no thread more than the server started with, no more of them
// accepted than it serves and queues (the rest wait in the kernel), each
// closed after its timeout, and a scrape served once they are gone.
TEST(ProbeMetricsServerTest, StalledConnectionsCostNoThreadAndAreClosed) {
  MetricsServerSettings settings;
  settings.timeout = std::chrono::milliseconds(100);
  std::string problem;
  const std::unique_ptr<MetricsServer> server = MetricsServer::start(
      loopback(), [] { return std::string("up 1\n"); }, settings, &problem);
  ASSERT_NE(nullptr, server) << problem;
  httplib::Client client("127.0.0.1", server->local().port);
  client.set_read_timeout(std::chrono::seconds(5));
  // Its threads start a moment after it listens; a first scrape waits for them.
  ASSERT_TRUE(client.Get("/metrics"));
  const size_t threads = entriesOf("/proc/self/task");
  const size_t descriptors = entriesOf("/proc/self/fd");
  std::vector<int> stalled;
  for (int i = 0; i < 24; ++i) {
    const int fd = connectTo("127.0.0.1", server->local().port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(8, send(fd, "GET /met", 8, MSG_NOSIGNAL));
    stalled.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(threads, entriesOf("/proc/self/task"));
  // One more than served and queued: the one the listening thread holds
  // while it waits for room.
  const size_t accepted = settings.threads + settings.queued + 1;
  EXPECT_LE(entriesOf("/proc/self/fd"), descriptors + stalled.size() + accepted);

  // Served two at a time, each closed at its timeout: 24 in about 1.2 s
  // (with the kernel's retries for those past its backlog); 20 s means
  // they are held open.
  const timeval wait{20, 0};
  for (const int fd : stalled) {
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    char reply[512];
    ssize_t got;
    while ((got = recv(fd, reply, sizeof(reply), 0)) > 0) {
    }
    EXPECT_EQ(0, got) << "a connection stayed open";
    close(fd);
  }
  const httplib::Result scrape = client.Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ("up 1\n", scrape->body);
}

// The live figures until the run ends, then the report's, which a linger
// serves until a scrape has fetched them.
TEST(ProbeMetricsExportTest, FinalFiguresReplaceTheLiveOnesAndEndTheLinger) {
  std::atomic<uint64_t> received{10};
  std::string problem;
  const std::unique_ptr<MetricsExport> metrics = MetricsExport::start(
      loopback(),
      [&] {
        MetricsSnapshot snapshot;
        snapshot.streams = {stream(5, received.load())};
        return snapshot;
      },
      &problem);
  ASSERT_NE(nullptr, metrics) << problem;
  httplib::Client client("127.0.0.1", metrics->local().port);
  client.set_read_timeout(std::chrono::seconds(5));
  const auto scraped = [&client] {
    const httplib::Result scrape = client.Get("/metrics");
    return scrape ? samplesOf(scrape->body)[seriesOf(5)] : -1.0;
  };
  EXPECT_EQ(10, scraped());
  MetricsSnapshot final;
  final.streams = {stream(5, 12)};
  metrics->showFinal(final);
  received = 99;  // Read no more.

  StopSignal stop;
  std::thread scraper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(12, scraped());
  });
  const auto start = std::chrono::steady_clock::now();
  metrics->lingerUntilScraped(10, stop);
  const auto lingered = std::chrono::steady_clock::now() - start;
  scraper.join();
  EXPECT_GE(lingered, std::chrono::milliseconds(150));
  EXPECT_LT(lingered, std::chrono::seconds(8)) << "the scrape did not end the linger";
}

}  // namespace
}  // namespace rtp_probe
