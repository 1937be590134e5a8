// SPDX-License-Identifier: Apache-2.0
// serve --metrics as a scraper reads it: a call in progress has the series
// of the client's stream and counts as active; a call beyond --max-calls
// counts as refused; once the call has ended its stream is summed under
// ssrc="other" with what the call's report says the server received.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "probe_process.h"
#include "support/wait_until.h"

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace quorin {
namespace test {
namespace {

using nlohmann::json;

// The samples of a scrape by "name{labels}"; empty when it failed.
std::map<std::string, double> scrape(uint16_t port) {
  std::map<std::string, double> samples;
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(5));
  const httplib::Result answer = client.Get("/metrics");
  if (!answer || answer->status != 200) return samples;
  std::istringstream lines(answer->body);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t space = line.rfind(' ');
    if (line.empty() || line[0] == '#' || space == std::string::npos) continue;
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

double receivedInAll(const std::map<std::string, double>& samples) {
  double sum = 0;
  for (const auto& [series, value] : samples) {
    if (series.rfind("rtp_probe_received_packets_total{", 0) == 0) sum += value;
  }
  return sum;
}

TEST(ProbeServeMetricsTest, CallsAndTheirStreamsAreScraped) {
  const uint16_t port = freeLoopbackPort(AF_INET);
  const uint16_t metricsPort = freeLoopbackTcpPort();
  ASSERT_NE(0, metricsPort);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  ProbeProcess server({"serve", "--local", address, "--max-calls", "1", "--metrics",
                       "127.0.0.1:" + std::to_string(metricsPort), "--quiet"});
  ASSERT_TRUE(server.waitForError("rtp-probe: serving calls on ", kReadyTimeout))
      << "the server did not start";

  ProbeProcess first({"call", address, "--duration", "2", "--json", "--quiet"});
  ASSERT_TRUE(server.waitForError("admitted", kReadyTimeout)) << "no call was admitted";
  const ProbeOutcome refused = runProbe({"call", address, "--duration", "1", "--quiet"});
  EXPECT_EQ(1, refused.exitStatus) << refused.err;

  // The client's media begins a moment after its admission.
  const auto hasStreamSeries = [](const std::map<std::string, double>& samples) {
    for (const auto& sample : samples) {
      if (sample.first.rfind("rtp_probe_received_packets_total{ssrc=\"", 0) == 0 &&
          sample.first.find("source=\"127.0.0.1:") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  std::map<std::string, double> samples;
  EXPECT_TRUE(waitUntil(std::chrono::seconds(5), [&] {
    return hasStreamSeries(samples = scrape(metricsPort));
  })) << "no series of the call's stream in 5 s";
  EXPECT_EQ(1, samples["rtp_probe_calls_active"]);
  EXPECT_EQ(1, samples["rtp_probe_calls_total{result=\"ok\"}"]);
  EXPECT_EQ(1, samples["rtp_probe_calls_total{result=\"refused\"}"]);
  EXPECT_EQ(0, samples["rtp_probe_calls_total{result=\"auth_failed\"}"]);

  const ProbeOutcome called = first.finish(kRunTimeout);
  ASSERT_EQ(0, called.exitStatus) << called.err;
  const json report = json::parse(called.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(report.is_discarded()) << called.out;
  const double upstream = report["upstream"]["received"].get<double>();
  ASSERT_GT(upstream, 0);
  // The server takes the call off its list a moment after the client ends.
  EXPECT_TRUE(waitUntil(std::chrono::seconds(10), [&] {
    return (samples = scrape(metricsPort))["rtp_probe_calls_active"] == 0;
  })) << "the call did not end on the server in 10 s";
  EXPECT_EQ(upstream, samples["rtp_probe_received_packets_total{ssrc=\"other\"}"]);
  EXPECT_EQ(upstream, receivedInAll(samples));

  server.signal(SIGINT);
  EXPECT_EQ(0, server.finish(kRunTimeout).exitStatus);
}

}  // namespace
}  // namespace test
}  // namespace quorin
