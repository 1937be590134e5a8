// SPDX-License-Identifier: Apache-2.0
// What analyze learns of a stream's clock and codec from a capture: the
// sender's clock rate measured against the arrivals (a 0.1% fast 8 kHz
// clock over a minute), and the codecs SIP/SDP in the capture announce;
// and what a live receiver, which cannot read its packets twice, says of a
// clock nobody gave.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture_bytes.h"
#include "probe_process.h"
#include "support/udp_peer.h"
#include "wire/rtp_packet.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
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
  json report = json::parse(outcome.out, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(report.is_object()) << outcome.out << outcome.err;
  return report;
}

// `packets` of `payloadType`, one per `stepMs` of arrival, whose timestamps
// move `unitsPerSecond` a second of arrival, each held a seeded 0..`jitterMs`.
std::vector<Record> mediaRecords(uint8_t payloadType, uint32_t packets, double stepMs,
                                 double unitsPerSecond, const UdpFlow& flow, double jitterMs = 0) {
  std::vector<Record> records;
  std::mt19937 random(3);
  std::uniform_real_distribution<double> held(0, jitterMs / 1000);
  for (uint32_t i = 0; i < packets; ++i) {
    const double seconds = i * stepMs / 1000;
    const auto timestamp = static_cast<uint32_t>(std::llround(seconds * unitsPerSecond));
    Record record;
    record.timeNs = kStartNs + static_cast<int64_t>(std::llround((seconds + held(random)) * 1e9));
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

Record sipRecord(const std::string& message, int64_t timeNs) {
  Record record;
  record.timeNs = timeNs;
  record.frame = framed(
      Link::kRaw, 4, ipUdpPacket(testFlow(4, 5060, 5060), Bytes(message.begin(), message.end())));
  return record;
}

// An INVITE whose SDP says its sender receives Opus as PT 111 at
// 127.0.0.2:50000, where the stream goes.
std::string inviteWithSdp(const std::string& sdp) {
  return "INVITE sip:bob@127.0.0.2 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK776asdhds\r\n"
         "From: <sip:alice@127.0.0.1>;tag=1928301774\r\n"
         "To: <sip:bob@127.0.0.2>\r\n"
         "Call-ID: a84b4c76e66710\r\n"
         "CSeq: 314159 INVITE\r\n"
         "Content-Type: application/sdp\r\n"
         "Content-Length: " +
         std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

const std::string kOpusSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
    "m=audio 50000 RTP/AVP 111 0 101\r\na=rtpmap:111 opus/48000/2\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n";

// Opus as PT 111 at 48 kHz, held up to 2 ms: the SDP in the capture gives
// the stream its clock, and its jitter is what --clock-rate 111=48000 gives;
// without either the clock is inferred from the stream, to the same jitter.
// Malformed SIP around it is skipped and counted, and teaches nothing.
TEST(ProbeCaptureCodecsTest, SdpInTheCaptureGivesTheClock) {
  const UdpFlow flow = testFlow(4, kMediaPort, 50000);
  const std::vector<Record> media = mediaRecords(111, 500, 20, 48000, flow, 2);
  std::vector<Record> withSip = {
      sipRecord(inviteWithSdp(kOpusSdp), kStartNs - 2000000),
      // No blank line, a Content-Length past the end, and a bad media line.
      sipRecord("SIP/2.0 200 OK\r\nContent-Type: application/sdp\r\n", kStartNs - 1500000),
      sipRecord(inviteWithSdp(kOpusSdp).substr(0, 250), kStartNs - 1000000),
      sipRecord(inviteWithSdp("v=0\r\nc=IN IP4 127.0.0.2\r\nm=audio 50000 RTP/AVP 96 x\r\n"),
                kStartNs - 900000)};
  withSip.insert(withSip.end(), media.begin(), media.end());

  const json announced = analyzed(pcapFile(101, withSip), "");
  const json option = analyzed(pcapFile(101, media), "--clock-rate 111=48000");
  int inferredStatus = -1;
  const json inferred = analyzed(pcapFile(101, media), "", &inferredStatus);
  EXPECT_EQ(1, announced["sdp_sessions"]);
  EXPECT_EQ(4, announced["sip_messages"]);
  EXPECT_EQ(3, announced["sip_malformed"]);
  EXPECT_EQ(0, option["sip_messages"]);
  const struct {
    const char* name;
    const json* report;
    const char* source;
    const char* codec;
  } runs[] = {{"sdp", &announced, "sdp", "opus"},
              {"option", &option, "option", nullptr},
              {"inferred", &inferred, "inferred", nullptr}};
  const double expectedJitter = option["streams"][0]["jitter_ms"].get<double>();
  EXPECT_GT(expectedJitter, 0.3);
  EXPECT_LT(expectedJitter, 1.5);
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    ASSERT_EQ(1u, (*run.report)["streams"].size());
    const json& stream = (*run.report)["streams"][0];
    EXPECT_EQ(run.source, stream["clock_source"]);
    EXPECT_EQ(48000, stream["clock_rate"]);
    EXPECT_EQ(run.codec == nullptr ? json(nullptr) : json(run.codec), stream["codec"]);
    EXPECT_DOUBLE_EQ(expectedJitter, stream["jitter_ms"].get<double>());
    EXPECT_EQ(0, stream["late_at_playout"]["20"]);
  }
  // Opus has no G.113 figures: no MOS is guessed for it, and the SDP said audio.
  const json& quality = announced["streams"][0]["quality"];
  EXPECT_TRUE(quality["mos_cq"].is_null());
  EXPECT_NE(std::string::npos, quality["reason"].get<std::string>().find("--codec-impairment"));
  EXPECT_EQ(0, inferredStatus);
}

// The softphone's case without the inference: counted at 90 kHz, nearly
// every packet is late for any buffer, which fails the run with warnings
// naming the clock and the lateness.
TEST(ProbeCaptureCodecsTest, AClockNobodyGaveIsNeverReportedOk) {
  const UdpFlow flow = testFlow(4, kMediaPort, 50000);
  // 37 kHz: no usual rate to infer.
  const TemporaryFile capture(pcapFile(101, mediaRecords(111, 500, 20, 37000, flow)));
  const ProbeOutcome outcome = runProbe(words("analyze " + capture.path()));
  EXPECT_EQ(1, outcome.exitStatus) << outcome.out;
  EXPECT_NE(std::string::npos, outcome.err.find("no usual rate")) << outcome.err;
  EXPECT_NE(std::string::npos, outcome.err.find("would not play")) << outcome.err;
  EXPECT_NE(std::string::npos, outcome.out.find("result: FAILED")) << outcome.out;
}

// Opus-like PT 96 at 48 kHz to a live receiver: counted at the default
// 90 kHz, its timestamps measured at 48 kHz, a warning that names the option
// to give, and no OK beside the lateness the wrong clock makes.
TEST(ProbeLiveClockTest, AReceiverNamesTheClockToGive) {
  const uint16_t port = freeRtpPort();
  ASSERT_NE(0, port);
  ProbeProcess receiver(words("recv --local 127.0.0.1:" + std::to_string(port) +
                              " --count 100 --duration 20 --no-rtcp --json --quiet"));
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  UdpPeer peer(Family::kV4);
  std::vector<uint8_t> bytes(rtp_probe::kRtpHeaderSize + 80);
  const auto start = std::chrono::steady_clock::now();
  for (uint16_t i = 0; i < 100; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20) * i);  // The pace.
    rtp_probe::RtpHeader header;
    header.payloadType = 96;
    header.sequence = i;
    header.timestamp = 960u * i;
    header.ssrc = 0x0b05;
    rtp_probe::writeProbePacket(bytes.data(), rtp_probe::kRtpHeaderSize, header, 0);
    ASSERT_EQ(static_cast<long>(bytes.size()), peer.sendTo(port, bytes));
  }
  const ProbeOutcome received = receiver.finish(kRunTimeout);
  EXPECT_EQ(1, received.exitStatus) << received.err;
  const json report = json::parse(received.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(report.is_object()) << received.out;
  const json& stream = report["streams"][0];
  EXPECT_EQ("default", stream["clock_source"]);
  EXPECT_EQ(90000, stream["clock_rate"]);
  EXPECT_NEAR(48000, stream["clock_rate_measured_hz"].get<double>(), 48000 * 0.02);
  EXPECT_NE(std::string::npos, received.err.find("give --clock-rate 96=48000")) << received.err;
  EXPECT_NE(std::string::npos, received.err.find("would not play")) << received.err;
}

}  // namespace
}  // namespace test
}  // namespace quorin
