// SPDX-License-Identifier: Apache-2.0
// The figures an engineer asks of a stream, each against something that knows
// the truth: loss runs and the burst and gap figures against the relay's
// record of what it dropped, lateness at each playout delay against the
// seeded delay it imposed, video frames of the probe's own sender and of
// GStreamer's payloaders against what the relay dropped of them, loss at the
// end of a stream from the sender's count; and analyze of a capture of each
// run against the live receiver.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture_bytes.h"
#include "loopback_capture.h"
#include "probe_process.h"
#include "testkit/udp_relay.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr uint64_t kGapMinimum = 16;

std::string address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

json parsed(const std::string& text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(value.is_discarded()) << text;
  return value;
}

// The report: the whole output, or its last line after the interval lines.
json reportOf(const ProbeOutcome& outcome) {
  json report = json::parse(outcome.out, nullptr, /*allow_exceptions=*/false);
  if (!report.is_discarded()) return report;
  std::istringstream text(outcome.out);
  for (std::string line; std::getline(text, line);) {
    json object = parsed(line);
    if (!object.contains("interval")) report = object;
  }
  EXPECT_TRUE(report.is_object()) << outcome.out << outcome.err;
  return report;
}

std::vector<json> intervalsOf(const ProbeOutcome& outcome) {
  std::vector<json> intervals;
  std::istringstream text(outcome.out);
  for (std::string line; std::getline(text, line);) {
    json object = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (object.is_object() && object.contains("interval")) intervals.push_back(object);
  }
  return intervals;
}

std::set<uint64_t> droppedIndices(const testkit::DirectionTruth& truth) {
  std::set<uint64_t> dropped;
  for (const testkit::DroppedDatagram& datagram : truth.droppedDatagrams) {
    dropped.insert(datagram.index);
  }
  return dropped;
}

// The burst and gap figures of `packets` packets with `lost` among them, read
// off the list: losses fewer than Gmin received apart form a cluster, a
// cluster of two or more is a burst, a single loss stays in its gap.
struct Definition {
  uint64_t bursts = 0;
  uint64_t burstPackets = 0;
  double burstDensity = 0;
  double gapDensity = 0;
  double gapsMeanPackets = 0;
};

Definition definitionOf(const std::set<uint64_t>& lost, uint64_t packets) {
  const std::vector<uint64_t> losses(lost.begin(), lost.end());
  Definition d;
  uint64_t burstLosses = 0;
  uint64_t isolated = 0;
  bool startsInBurst = false;
  bool endsInBurst = false;
  for (size_t first = 0; first < losses.size();) {
    size_t last = first;
    while (last + 1 < losses.size() && losses[last + 1] - losses[last] - 1 < kGapMinimum) ++last;
    if (last > first) {
      ++d.bursts;
      d.burstPackets += losses[last] - losses[first] + 1;
      burstLosses += last - first + 1;
      startsInBurst = startsInBurst || losses[first] == 0;
      endsInBurst = losses[last] + 1 == packets;
    } else {
      ++isolated;
    }
    first = last + 1;
  }
  const uint64_t gapPackets = packets - d.burstPackets;
  const uint64_t gaps = d.bursts + 1 - (startsInBurst ? 1 : 0) - (endsInBurst ? 1 : 0);
  auto ratio = [](uint64_t part, uint64_t whole) {
    return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
  };
  d.burstDensity = ratio(burstLosses, d.burstPackets);
  d.gapDensity = ratio(isolated, gapPackets);
  d.gapsMeanPackets = ratio(gapPackets, gaps);
  return d;
}

// A receiving probe behind a relay, and dumpcap on the port it listens on.
class RelayedReceiver {
 public:
  RelayedReceiver(testkit::RelayConfig relay, const std::vector<std::string>& more)
      : mPort(freeRtpPort()) {
    relay.target.port = mPort;
    mRelay = std::make_unique<testkit::UdpRelay>(relay);
    if (dumpcapPresent()) {
      mCapture = std::make_unique<LoopbackCapture>("udp dst port " + std::to_string(mPort),
                                                   mCaptureFile.path());
    }
    std::vector<std::string> arguments = {"recv",      "--local", address(mPort),
                                          "--no-rtcp", "--json",  "--quiet"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    mReceiver = std::make_unique<ProbeProcess>(arguments);
    mListening = mReceiver->waitForError(kReady, kReadyTimeout);
  }

  bool listening() const { return mListening && (!mCapture || mCapture->ready()); }
  uint16_t relayPort() const { return mRelay->port(); }
  testkit::UdpRelay& relay() { return *mRelay; }

  // Once the relay settled `datagrams`: its truth and the receiver's output.
  ProbeOutcome finish(uint64_t datagrams, testkit::DirectionTruth* truth) {
    EXPECT_TRUE(mRelay->waitUntilSettled(testkit::RelayDirection::kForward, datagrams, 20s));
    mRelay->stop();
    *truth = mRelay->truth().forward;
    mReceiver->signal(SIGINT);
    ProbeOutcome outcome = mReceiver->finish(kRunTimeout);
    if (mCapture) mCapture->stop();
    return outcome;
  }

  // analyze's report of the capture; nothing without dumpcap.
  std::optional<json> analyzed() const {
    if (!mCapture) return std::nullopt;
    const ProbeOutcome outcome =
        runProbe({"analyze", mCaptureFile.path(), "--port", std::to_string(mPort), "--json"});
    return parsed(outcome.out);
  }

 private:
  uint16_t mPort;
  std::unique_ptr<testkit::UdpRelay> mRelay;
  TemporaryFile mCaptureFile;
  std::unique_ptr<LoopbackCapture> mCapture;
  std::unique_ptr<ProbeProcess> mReceiver;
  bool mListening = false;
};

// The capture's figures are the live receiver's: the same packets, decided
// alike; lateness within a few packets, whose transit the two clocks' few
// microseconds put on the other side of a delay.
void expectCaptureAgrees(const json& live, const std::optional<json>& captured) {
  if (!captured) return;
  if (captured->at("datagrams") != live["datagrams"]) {
    // dumpcap's own loss, which it reports: there is nothing to compare.
    std::cout << "the capture holds " << captured->at("datagrams") << " of the "
              << live["datagrams"] << " datagrams received: not compared\n";
    return;
  }
  ASSERT_EQ(1u, captured->at("streams").size());
  const json& a = live["streams"][0];
  const json& b = captured->at("streams")[0];
  for (const char* key : {"received", "lost", "loss_bursts", "max_loss_burst", "burst_density",
                          "gap_density", "burst_duration_ms", "gap_duration_ms", "frames"}) {
    if (std::string(key) == "frames" && !a[key].is_null()) {
      for (const char* inner : {"received", "incomplete", "packets_mean"}) {
        EXPECT_EQ(a[key][inner], b[key][inner]) << key << "." << inner;
      }
      // The spans from the same kernel timestamps: the histogram's 1/128.
      for (const char* quantile : {"p50", "p99", "max"}) {
        const double ours = a[key]["span_ms"][quantile].get<double>();
        EXPECT_NEAR(ours, b[key]["span_ms"][quantile].get<double>(), 0.01 + ours / 64)
            << key << ".span_ms." << quantile;
      }
      continue;
    }
    if (a[key].is_number_float()) {
      EXPECT_NEAR(a[key].get<double>(), b[key].get<double>(), 1e-6) << key;
    } else {
      EXPECT_EQ(a[key], b[key]) << key;
    }
  }
  for (const auto& [delay, late] : a["late_at_playout"].items()) {
    EXPECT_NEAR(late.get<double>(), b["late_at_playout"][delay].get<double>(), 3) << delay;
  }
  // The capture knows where the stream came from: the relay's back socket.
  EXPECT_EQ(0u, b["verdict"].get<std::string>().find("PT 96 90 kHz from 127.0.0.1:"))
      << b["verdict"];
}

// Seeded single losses and bursts, three duplicates, and a seeded uniform
// 0-40 ms delay, at 2,000 packets/s: the loss runs are the relay's drop runs,
// the burst and gap figures its drops read by their definition, and at a
// 20 ms playout delay about half the packets come late, at 50 ms none; in
// the run as in each interval. The losses end 2 s before the stream does, so
// that the interval lines hold every run.
TEST(ProbeFiguresTest, LossPatternsAndLatenessAgreeWithTheRelay) {
  constexpr uint64_t kPackets = 10000;
  constexpr uint64_t kLossesBefore = 6000;
  testkit::RelayConfig relay;
  relay.seed = 20;
  std::mt19937 random(20);
  std::bernoulli_distribution single(0.01);
  for (uint64_t index = 1; index < kLossesBefore; ++index) {
    if (single(random)) relay.forward.dropIndices.push_back(index);
  }
  relay.forward.bursts = testkit::BurstPlan{6, 2, 30, 100, 40, 800};
  relay.forward.duplicateIndices = {100, 2000, 7000};
  relay.forward.jitter = 40ms;
  RelayedReceiver receiver(relay, {"--interval", "0.5"});
  ASSERT_TRUE(receiver.listening());
  const ProbeOutcome sent =
      runProbe(words("send --peer " + address(receiver.relayPort()) + " --count " +
                     std::to_string(kPackets) + " --rate 2000 --no-rtcp --quiet"));
  ASSERT_EQ(0, sent.exitStatus) << sent.err;
  testkit::DirectionTruth truth;
  const ProbeOutcome output = receiver.finish(kPackets, &truth);
  const json report = reportOf(output);
  ASSERT_EQ(0u, truth.ownLoss.total());
  const std::set<uint64_t> dropped = droppedIndices(truth);
  ASSERT_LT(*dropped.rbegin(), kLossesBefore);
  ASSERT_GT(truth.dropRuns.size(), 40u);

  const json& stream = report["streams"][0];
  EXPECT_EQ(truth.dropped, stream["lost"]);
  EXPECT_EQ(truth.dropRuns.size(), stream["loss_bursts"]);
  EXPECT_EQ(truth.longestDropRun, stream["max_loss_burst"]);
  const Definition expected = definitionOf(dropped, kPackets);
  EXPECT_NEAR(expected.burstDensity, stream["burst_density"].get<double>(), 1e-12);
  EXPECT_NEAR(expected.gapDensity, stream["gap_density"].get<double>(), 1e-12);
  // 0.5 ms of media per packet, from the sender's timestamps.
  const double msPerPacket = 1000.0 / 2000;
  const double burstMs = static_cast<double>(expected.burstPackets) /
                         static_cast<double>(expected.bursts) * msPerPacket;
  EXPECT_NEAR(burstMs, stream["burst_duration_ms"].get<double>(), 0.02 * burstMs);
  EXPECT_NEAR(expected.gapsMeanPackets * msPerPacket, stream["gap_duration_ms"].get<double>(),
              0.02 * expected.gapsMeanPackets * msPerPacket);
  EXPECT_EQ(3, stream["duplicated"]);
  EXPECT_TRUE(stream["frames"].is_null()) << "the probe's packets have no markers";

  const double received = stream["received"].get<double>();
  EXPECT_NEAR(0.5, stream["late_at_playout"]["20"].get<double>() / received, 0.05);
  EXPECT_EQ(0, stream["late_at_playout"]["50"]);
  EXPECT_EQ(0, stream["late_at_playout"]["100"]);
  EXPECT_EQ(0, stream["late_at_playout"]["200"]);
  char verdict[96];
  snprintf(verdict, sizeof(verdict), "lost in %zu bursts (longest %llu)", truth.dropRuns.size(),
           static_cast<unsigned long long>(truth.longestDropRun));
  EXPECT_NE(std::string::npos, stream["verdict"].get<std::string>().find(verdict))
      << stream["verdict"];
  EXPECT_NE(std::string::npos,
            stream["verdict"].get<std::string>().find("a 50 ms jitter buffer would get 0% late"))
      << stream["verdict"];

  // Each run is counted in the interval that decided it; each interval's
  // late packets are about half of its packets.
  const std::vector<json> intervals = intervalsOf(output);
  ASSERT_GE(intervals.size(), 8u);
  uint64_t intervalRuns = 0;
  uint64_t intervalLongest = 0;
  for (const json& interval : intervals) {
    for (const json& each : interval["streams"]) {
      const std::string intervalVerdict = each["verdict"].get<std::string>();
      if (each["loss_bursts"] > 1) {
        EXPECT_NE(std::string::npos,
                  intervalVerdict.find(" bursts (longest " + each["max_loss_burst"].dump() + ")"))
            << intervalVerdict;
      }
      intervalRuns += each["loss_bursts"].get<uint64_t>();
      intervalLongest = std::max(intervalLongest, each["max_loss_burst"].get<uint64_t>());
      EXPECT_EQ(0, each["late_at_playout"]["50"]);
      const double packets = each["packets"].get<double>();
      if (packets >= 500) {
        EXPECT_NEAR(0.5, each["late_at_playout"]["20"].get<double>() / packets, 0.1) << each;
      }
    }
  }
  EXPECT_EQ(truth.dropRuns.size(), intervalRuns);
  EXPECT_EQ(truth.longestDropRun, intervalLongest);

  expectCaptureAgrees(report, receiver.analyzed());
}

// An audio-paced stream (50 packets/s) losing about 12% through 30 ms of
// jitter, the losses ending a second before it does: a packet is judged lost
// once it has been missing for longer than the reordering allowance, so the
// interval lines' loss (less what they recovered) and runs add up to the
// relay's drops, and each line's verdict says what its figures say.
TEST(ProbeFiguresTest, IntervalLinesAddUpToTheLossUnderJitter) {
  constexpr uint64_t kPackets = 200;
  constexpr uint64_t kLossesBefore = 150;
  testkit::RelayConfig relay;
  relay.seed = 9;
  std::mt19937 random(9);
  std::bernoulli_distribution single(0.12);
  for (uint64_t index = 1; index < kLossesBefore; ++index) {
    if (single(random)) relay.forward.dropIndices.push_back(index);
  }
  relay.forward.jitter = 30ms;
  RelayedReceiver receiver(relay, {"--interval", "0.5"});
  ASSERT_TRUE(receiver.listening());
  const ProbeOutcome sent =
      runProbe(words("send --peer " + address(receiver.relayPort()) + " --count " +
                     std::to_string(kPackets) + " --rate 50 --no-rtcp --quiet"));
  ASSERT_EQ(0, sent.exitStatus) << sent.err;
  testkit::DirectionTruth truth;
  const ProbeOutcome output = receiver.finish(kPackets, &truth);
  const json report = reportOf(output);
  ASSERT_EQ(0u, truth.ownLoss.total());
  ASSERT_GT(truth.dropped, 10u);
  const json& stream = report["streams"][0];
  EXPECT_EQ(truth.dropped, stream["lost"]);
  EXPECT_EQ(truth.dropRuns.size(), stream["loss_bursts"]);

  uint64_t lost = 0;
  uint64_t recovered = 0;
  uint64_t runs = 0;
  for (const json& interval : intervalsOf(output)) {
    for (const json& each : interval["streams"]) {
      lost += each["lost"].get<uint64_t>();
      recovered += each.value("recovered", uint64_t{0});
      runs += each["loss_bursts"].get<uint64_t>();
      const bool saysNothingLost =
          each["verdict"].get<std::string>().find("nothing lost") != std::string::npos;
      EXPECT_EQ(each["lost"] == 0, saysNothingLost) << each;
    }
  }
  EXPECT_EQ(truth.dropped, lost - recovered);
  EXPECT_EQ(truth.dropRuns.size(), runs);
}

// The relay drops the last three packets of 200 and two in the middle: with
// RTCP the receiver counts the three from the sender's count, as the run
// after its last packet.
TEST(ProbeFiguresTest, LossAtTheEndIsALossRun) {
  const uint16_t receiverPort = freeRtpPort();
  ASSERT_NE(0, receiverPort);
  testkit::RelayConfig rtp;
  rtp.target.port = receiverPort;
  rtp.forward.dropIndices = {50, 51, 197, 198, 199};
  testkit::UdpRelayPair relays = testkit::makeRelayPair(rtp, testkit::RelayConfig());
  ProbeProcess receiver(
      words("recv --local " + address(receiverPort) + " --rtcp-interval 0.2 --json --quiet"));
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  const ProbeOutcome sent = runProbe(words("send --peer " + address(relays.rtp->port()) +
                                           " --count 200 --rate 1000 --rtcp-interval 0.2 --quiet"));
  ASSERT_TRUE(relays.rtp->waitUntilSettled(testkit::RelayDirection::kForward, 200, 5s));
  const ProbeOutcome received = receiver.finishAfter(sent, kRunTimeout);
  relays.rtp->stop();
  relays.rtcp->stop();
  const json stream = parsed(received.out)["streams"][0];
  EXPECT_EQ(3, stream["lost_at_ends"]);
  EXPECT_EQ(5, stream["lost"]);
  EXPECT_EQ(2, stream["loss_bursts"]);
  EXPECT_EQ(3, stream["max_loss_burst"]);
  EXPECT_NE(std::string::npos,
            stream["verdict"].get<std::string>().find("2.5% lost in 2 bursts (longest 3)"))
      << stream["verdict"];
}

// Frames of the truth: `frameOf` the frame index of each datagram index sent,
// the relay's drops against them.
struct FrameTruth {
  uint64_t received = 0;
  uint64_t incomplete = 0;
  uint64_t packets = 0;
};

FrameTruth frameTruthOf(const std::vector<uint64_t>& frameOf, const std::set<uint64_t>& dropped) {
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> frames;  // Came, lost.
  for (uint64_t index = 0; index < frameOf.size(); ++index) {
    auto& [came, lost] = frames[frameOf[index]];
    (dropped.count(index) > 0 ? lost : came) += 1;
  }
  FrameTruth truth;
  for (const auto& [frame, counts] : frames) {
    if (counts.first == 0) continue;
    ++truth.received;
    truth.packets += counts.first;
    if (counts.second > 0) ++truth.incomplete;
  }
  return truth;
}

// The probe's sender in frames of 5 packets, through seeded single losses and
// bursts: the frames seen, those incomplete, and their packets, exactly.
TEST(ProbeFiguresTest, FramesOfTheProbesSenderAgreeWithTheRelay) {
  constexpr uint64_t kFrameSize = 5;
  constexpr uint64_t kFrames = 1000;
  testkit::RelayConfig relay;
  relay.seed = 3;
  relay.forward.lossProbability = 0.01;
  relay.forward.bursts = testkit::BurstPlan{10, 2, 23, 15, 40, 400};
  RelayedReceiver receiver(relay, {});
  ASSERT_TRUE(receiver.listening());
  const ProbeOutcome sent = runProbe(words("send --peer " + address(receiver.relayPort()) +
                                           " --count " + std::to_string(kFrames * kFrameSize) +
                                           " --frame 5 --rate 200 --no-rtcp" + " --quiet"));
  ASSERT_EQ(0, sent.exitStatus) << sent.err;
  testkit::DirectionTruth truth;
  const json report = reportOf(receiver.finish(kFrames * kFrameSize, &truth));
  ASSERT_EQ(0u, truth.ownLoss.total());
  const std::set<uint64_t> dropped = droppedIndices(truth);
  // The first three frames came whole, which teaches the frames' size, and
  // the last packet came.
  ASSERT_TRUE(dropped.empty() || *dropped.begin() >= 3 * kFrameSize);
  ASSERT_EQ(0u, dropped.count(kFrames * kFrameSize - 1));
  std::vector<uint64_t> frameOf;
  for (uint64_t index = 0; index < kFrames * kFrameSize; ++index) {
    frameOf.push_back(index / kFrameSize);
  }
  const FrameTruth expected = frameTruthOf(frameOf, dropped);
  ASSERT_GT(expected.incomplete, 30u);

  const json& frames = report["streams"][0]["frames"];
  ASSERT_TRUE(frames.is_object()) << report["streams"][0];
  EXPECT_EQ(expected.received, frames["received"]);
  EXPECT_EQ(expected.incomplete, frames["incomplete"]);
  EXPECT_DOUBLE_EQ(static_cast<double>(expected.packets) / expected.received,
                   frames["packets_mean"].get<double>());
  char verdict[64];
  snprintf(verdict, sizeof(verdict), ", %llu of %llu frames incomplete",
           static_cast<unsigned long long>(expected.incomplete),
           static_cast<unsigned long long>(expected.received));
  EXPECT_NE(std::string::npos, report["streams"][0]["verdict"].get<std::string>().find(verdict))
      << report["streams"][0]["verdict"];

  expectCaptureAgrees(report, receiver.analyzed());
}

bool gstreamerHas(const char* element) {
  return system(("gst-inspect-1.0 " + std::string(element) + " >/dev/null 2>&1").c_str()) == 0;
}

// Sequence number, timestamp and marker of each RTP packet of a capture, in
// the order sent, by tshark.
struct CapturedRtp {
  uint32_t sequence = 0;
  uint32_t timestamp = 0;
};

std::vector<CapturedRtp> rtpOfCapture(const std::string& path, uint16_t port) {
  const std::string command = "tshark -r " + path + " -d udp.port==" + std::to_string(port) +
                              ",rtp -T fields -e rtp.seq -e rtp.timestamp 2>/dev/null";
  std::vector<CapturedRtp> packets;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return packets;
  char line[64];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    char* end = nullptr;
    CapturedRtp packet;
    packet.sequence = static_cast<uint32_t>(strtoul(line, &end, 10));
    packet.timestamp = static_cast<uint32_t>(strtoul(end, nullptr, 10));
    packets.push_back(packet);
  }
  pclose(pipe);
  return packets;
}

struct EncoderCase {
  const char* name;
  const char* encoder;
  const char* payloader;
  std::string pipeline;  // Up to the payloader.
};

// 150 frames of 640x480 from GStreamer's payloaders through seeded single
// losses and bursts, captured before the relay: the truth is each packet's
// timestamp there and what the relay dropped. The frames seen are exact; of
// the incomplete ones, only a drop run over a frame's end leaves the receiver
// to guess how much of it the next frame lost, so each such run may tip one.
TEST(ProbeFiguresTest, FramesOfGStreamerPayloadersAgreeWithTheRelay) {
  if (!dumpcapPresent() || system("command -v tshark >/dev/null 2>&1") != 0 ||
      system("command -v gst-launch-1.0 >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs dumpcap, tshark and GStreamer (scripts/install-deps.sh --peers)";
  }
  // A moving ball, and noise, which VP8 cannot make small.
  const std::string source =
      "videotestsrc is-live=true num-buffers=150 pattern=%s ! "
      "video/x-raw,width=640,height=480,framerate=30/1 ! ";
  auto from = [&](const char* pattern) {
    std::string text = source;
    return text.replace(text.find("%s"), 2, pattern);
  };
  const EncoderCase cases[] = {
      {"H264", "x264enc", "rtph264pay",
       from("ball") + "x264enc tune=zerolatency bitrate=3000 key-int-max=30 ! rtph264pay mtu=1200"},
      {"VP8", "vp8enc", "rtpvp8pay",
       from("snow") + "vp8enc deadline=1 target-bitrate=2000000 keyframe-max-dist=30 ! "
                      "rtpvp8pay mtu=1200"},
  };
  for (const EncoderCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (!gstreamerHas(c.encoder) || !gstreamerHas(c.payloader)) {
      ADD_FAILURE() << c.encoder << " or " << c.payloader << " missing (install-deps.sh --peers)";
      continue;
    }
    testkit::RelayConfig relay;
    relay.seed = 8;
    relay.forward.lossProbability = 0.01;
    relay.forward.bursts = testkit::BurstPlan{6, 2, 12, 50, 40, 300};
    RelayedReceiver receiver(relay, {});
    ASSERT_TRUE(receiver.listening());
    const TemporaryFile sentFile;
    LoopbackCapture sentCapture("udp dst port " + std::to_string(receiver.relayPort()),
                                sentFile.path());
    ASSERT_TRUE(sentCapture.ready());
    const std::unique_ptr<ProbeProcess> sender = ProbeProcess::command(
        {"sh", "-c",
         "gst-launch-1.0 -q " + c.pipeline +
             " ! udpsink host=127.0.0.1 port=" + std::to_string(receiver.relayPort())});
    const ProbeOutcome sent = sender->finish(kRunTimeout);
    ASSERT_EQ(0, sent.exitStatus) << sent.err;
    sentCapture.stop();
    const std::vector<CapturedRtp> packets = rtpOfCapture(sentFile.path(), receiver.relayPort());
    ASSERT_GT(packets.size(), 300u);
    testkit::DirectionTruth truth;
    const json report = reportOf(receiver.finish(packets.size(), &truth));
    ASSERT_EQ(packets.size(), truth.received);
    ASSERT_EQ(0u, truth.ownLoss.total());
    const std::set<uint64_t> dropped = droppedIndices(truth);

    // Frames by timestamp in the order sent; a drop run that holds a
    // frame's last packet and reaches the next frame leaves a guess.
    std::vector<uint64_t> frameOf;
    for (size_t i = 0; i < packets.size(); ++i) {
      const bool next = i > 0 && packets[i].timestamp != packets[i - 1].timestamp;
      frameOf.push_back(frameOf.empty() ? 0 : frameOf.back() + (next ? 1 : 0));
    }
    uint64_t guesses = 0;
    for (const testkit::IndexRange& run : truth.dropRuns) {
      const uint64_t last = run.start + run.length - 1;
      if (last + 1 < frameOf.size() && frameOf[run.start] != frameOf[last + 1]) ++guesses;
    }
    const FrameTruth expected = frameTruthOf(frameOf, dropped);
    ASSERT_GT(expected.incomplete, 5u);
    const json& frames = report["streams"][0]["frames"];
    ASSERT_TRUE(frames.is_object()) << report["streams"][0];
    EXPECT_EQ(expected.received, frames["received"]);
    EXPECT_NEAR(static_cast<double>(expected.incomplete), frames["incomplete"].get<double>(),
                static_cast<double>(guesses))
        << "runs over a frame's end: " << guesses;
    std::cout << c.name << ": " << packets.size() << " packets, " << truth.dropped << " dropped in "
              << truth.dropRuns.size() << " runs; frames seen " << frames["received"] << " (truth "
              << expected.received << "), incomplete " << frames["incomplete"] << " (truth "
              << expected.incomplete << ", runs over a "
              << "frame's end " << guesses << ")\n";
    expectCaptureAgrees(report, receiver.analyzed());
  }
}

}  // namespace
}  // namespace test
}  // namespace quorin
