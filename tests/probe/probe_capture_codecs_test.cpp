// SPDX-License-Identifier: Apache-2.0
// What analyze learns of a stream's clock and codec from a capture: the
// sender's clock rate measured against the arrivals (a 0.1% fast 8 kHz
// clock over a minute), and the codecs SIP/SDP in the capture announce.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture_bytes.h"
#include "probe_process.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

using nlohmann::json;

constexpr int64_t kStartNs = 1767225600LL * 1000000000;  // 2026-01-01.
constexpr uint16_t kMediaPort = 40000;

json analyzed(const Bytes& file, const std::string& options, int* status = nullptr) {
  const TemporaryFile capture(file);
  const ProbeOutcome outcome = runProbe(words("analyze " + capture.path() + " --json " + options));
  if (status != nullptr) *status = outcome.exitStatus;
  const json report = json::parse(outcome.out, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(report.is_object()) << outcome.out << outcome.err;
  return report;
}

// `packets` of `payloadType`, one per `stepMs` of arrival, whose timestamps
// move `unitsPerSecond` a second of arrival.
std::vector<Record> mediaRecords(uint8_t payloadType, uint32_t packets, double stepMs,
                                 double unitsPerSecond, const UdpFlow& flow) {
  std::vector<Record> records;
  for (uint32_t i = 0; i < packets; ++i) {
    const double seconds = i * stepMs / 1000;
    const auto timestamp = static_cast<uint32_t>(std::llround(seconds * unitsPerSecond));
    Record record;
    record.timeNs = kStartNs + static_cast<int64_t>(std::llround(seconds * 1e9));
    record.frame = framed(Link::kRaw, 4,
                          ipUdpPacket(flow, rtpPacket(payloadType, static_cast<uint16_t>(i),
                                                      timestamp, 0x5eed, 160)));
    records.push_back(record);
  }
  return records;
}

// A minute of PCMU whose sender's clock runs 0.1% fast: 8,008 Hz measured,
// 60 ms of drift, and its RTP time 60 ms ahead of the arrivals at the end.
TEST(ProbeCaptureCodecsTest, FastSenderClockIsMeasured) {
  const UdpFlow flow = testFlow(4, kMediaPort, 50000);
  const json report = analyzed(pcapFile(101, mediaRecords(0, 3001, 20, 8008, flow)), "");
  ASSERT_EQ(1u, report["streams"].size());
  const json& stream = report["streams"][0];
  EXPECT_EQ("static", stream["clock_source"]);
  EXPECT_EQ("PCMU", stream["codec"]);
  EXPECT_NEAR(8008, stream["clock_rate_measured_hz"].get<double>(), 0.5);
  EXPECT_NEAR(60, stream["clock_drift_ms"].get<double>(), 1);
  EXPECT_NEAR(60, stream["max_skew_ms"].get<double>(), 1);
  // A true clock drifts by nothing.
  const json steady = analyzed(pcapFile(101, mediaRecords(0, 3001, 20, 8000, flow)), "");
  EXPECT_NEAR(8000, steady["streams"][0]["clock_rate_measured_hz"].get<double>(), 0.05);
  EXPECT_NEAR(0, steady["streams"][0]["clock_drift_ms"].get<double>(), 0.01);
}

}  // namespace
}  // namespace test
}  // namespace quorin
