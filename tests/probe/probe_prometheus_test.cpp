// SPDX-License-Identifier: Apache-2.0
// recv --metrics as a fleet watches it: the Prometheus server of the Debian
// package, started here with a configuration of its own that scrapes every
// second, gives over its query API the same received and lost as the
// receiver's report at the end, for a stream that lost packets in the seeded
// relay.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "probe_process.h"
#include "support/wait_until.h"
#include "testkit/udp_relay.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace quorin {
namespace test {
namespace {

using nlohmann::json;
using testkit::RelayConfig;
using testkit::RelayDirection;
using testkit::UdpRelay;

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    if (access((folders.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// A Prometheus server of its own, in a scratch folder, scraping one target
// every second.
class PrometheusServer {
 public:
  PrometheusServer(uint16_t target, uint16_t port) : mPort(port) {
    char folder[] = "/tmp/probe_prometheus_XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    mFolder = folder;
    std::ofstream config(mFolder + "/prometheus.yml");
    config << "global:\n"
              "  scrape_interval: 1s\n"
              "  scrape_timeout: 900ms\n"
              "scrape_configs:\n"
              "  - job_name: rtp-probe\n"
              "    static_configs:\n"
              "      - targets: ['127.0.0.1:"
           << target << "']\n";
    config.close();
    mProcess = ProbeProcess::command({"prometheus", "--config.file=" + mFolder + "/prometheus.yml",
                                      "--storage.tsdb.path=" + mFolder + "/data",
                                      "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                      "--log.level=error"});
  }
  ~PrometheusServer() {
    if (mProcess) {
      mProcess->signal(SIGTERM);
      mProcess->finish(std::chrono::seconds(20));
    }
    // Nothing to do about a scratch folder that stays behind.
    if (!mFolder.empty() && std::system(("rm -rf '" + mFolder + "'").c_str()) != 0) return;
  }

  // The result vector of an instant query; a discarded value when the
  // server did not answer, or not with success.
  json query(const std::string& promql) const {
    httplib::Client client("127.0.0.1", mPort);
    client.set_connection_timeout(std::chrono::seconds(2));
    client.set_read_timeout(std::chrono::seconds(5));
    const httplib::Result answer =
        client.Get("/api/v1/query", httplib::Params{{"query", promql}}, httplib::Headers());
    if (!answer || answer->status != 200) return json(json::value_t::discarded);
    const json body = json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded() || !body.contains("status") || body.at("status") != "success") {
      return json(json::value_t::discarded);
    }
    return body.at("data").at("result");
  }

  // Values of a query's series by their `ssrc` label.
  std::map<std::string, double> valuesBySsrc(const std::string& promql) const {
    std::map<std::string, double> values;
    const json result = query(promql);
    if (result.is_discarded()) return values;
    for (const json& series : result) {
      const json& labels = series.at("metric");
      const auto ssrc = labels.find("ssrc");
      const std::string key = ssrc != labels.end() ? ssrc->get<std::string>() : std::string();
      values[key] = std::stod(series.at("value").at(1).get<std::string>());
    }
    return values;
  }

 private:
  uint16_t mPort;
  std::string mFolder;
  std::unique_ptr<ProbeProcess> mProcess;
};

// A query for a poll: a tenth of a second after the one before, which is
// often enough for a server that scrapes every second.
std::map<std::string, double> queryAfterAPause(const PrometheusServer& prometheus,
                                               const std::string& promql) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return prometheus.valuesBySsrc(promql);
}

double sumOf(const std::map<std::string, double>& values) {
  double sum = 0;
  for (const auto& entry : values) sum += entry.second;
  return sum;
}

TEST(ProbePrometheusTest, AQueryGivesTheReceivedAndLostOfTheReport) {
  if (!onPath("prometheus"))
    GTEST_SKIP() << "prometheus is not installed (scripts/install-deps.sh --peers)";
  const uint16_t rtpPort = freeRtpPort();
  const uint16_t metricsPort = freeLoopbackTcpPort();
  const uint16_t prometheusPort = freeLoopbackTcpPort();
  ASSERT_NE(0, rtpPort);
  ASSERT_NE(0, metricsPort);
  ASSERT_NE(0, prometheusPort);
  ASSERT_NE(metricsPort, prometheusPort);

  // The relay drops 5 of 3,000 and reorders a few; the receiver ends at the
  // last that arrives, then serves its report's figures until scraped.
  constexpr uint64_t kSent = 3000;
  RelayConfig plan;
  plan.seed = 26;
  plan.forward.dropIndices = {40, 41, 42, 900, 2100};
  plan.forward.jitter = std::chrono::milliseconds(2);
  const uint64_t arriving = kSent - plan.forward.dropIndices.size();
  ProbeProcess receiver(words("recv --local 127.0.0.1:" + std::to_string(rtpPort) +
                              " --metrics 127.0.0.1:" + std::to_string(metricsPort) +
                              " --metrics-linger 30 --count " + std::to_string(arriving) +
                              " --duration 60 --no-rtcp --json --quiet"));
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout)) << "the receiver did not start";

  PrometheusServer prometheus(metricsPort, prometheusPort);
  // Its start, and a first scrape of the receiver, take a few seconds.
  ASSERT_TRUE(waitUntil(std::chrono::seconds(30), [&] {
    return queryAfterAPause(prometheus, "up{job=\"rtp-probe\"}")[""] == 1;
  })) << "prometheus did not start, or did not scrape the receiver, within 30 s";

  plan.target.port = rtpPort;
  UdpRelay relay(plan);
  // 3 s of stream: scraped while it runs too.
  const ProbeOutcome sent =
      runProbe(words("send --peer 127.0.0.1:" + std::to_string(relay.port()) + " --count " +
                     std::to_string(kSent) + " --rate 1000 --no-rtcp --json --quiet"));
  EXPECT_EQ(0, sent.exitStatus) << sent.err;
  const ProbeOutcome received = receiver.finishAfter(sent, kRunTimeout);
  relay.stop();
  ASSERT_EQ(plan.forward.dropIndices.size(), relay.truth().forward.dropped);
  const json report = json::parse(received.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(report.is_discarded()) << received.out << received.err;
  ASSERT_EQ(1u, report["streams"].size());
  const std::string ssrc = std::to_string(report["streams"][0]["ssrc"].get<uint32_t>());
  const double reportedReceived = report["received"].get<double>();
  const double reportedLost = report["lost"].get<double>();
  EXPECT_EQ(static_cast<double>(arriving), reportedReceived);
  EXPECT_EQ(5, reportedLost);

  // The receiver ended once its last figures were served; the scrape that
  // fetched them is stored a moment later. last_over_time looks past the
  // stale marks of the scrapes that found it gone.
  std::map<std::string, double> receivedSeries;
  std::map<std::string, double> lostSeries;
  const bool agreed = waitUntil(std::chrono::seconds(15), [&] {
    receivedSeries =
        queryAfterAPause(prometheus, "last_over_time(rtp_probe_received_packets_total[5m])");
    lostSeries = prometheus.valuesBySsrc("last_over_time(rtp_probe_lost_packets_total[5m])");
    return sumOf(receivedSeries) == reportedReceived && sumOf(lostSeries) == reportedLost;
  });
  EXPECT_TRUE(agreed) << "prometheus: received " << sumOf(receivedSeries) << ", lost "
                      << sumOf(lostSeries) << "; the report: " << reportedReceived << ", "
                      << reportedLost;
  EXPECT_EQ(reportedReceived, receivedSeries[ssrc]);
  EXPECT_EQ(reportedLost, lostSeries[ssrc]);
  EXPECT_EQ(0, receivedSeries["other"]);
  // And it was watched while it ran, not only at its end.
  const std::map<std::string, double> samples = prometheus.valuesBySsrc(
      "count_over_time(rtp_probe_received_packets_total{ssrc=\"" + ssrc + "\"}[5m])");
  EXPECT_GE(samples.count(ssrc) ? samples.at(ssrc) : 0, 2);
}

}  // namespace
}  // namespace test
}  // namespace quorin
