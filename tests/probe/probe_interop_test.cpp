// SPDX-License-Identifier: Apache-2.0
// rtp-probe against a standard RTP stack, GStreamer's rtpbin, as sender and
// as receiver: its RTP and RTCP read by the probe, the probe's read by it.
// Skipped with a reason where GStreamer or its RTP plugins are missing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_process.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorin {
namespace test {
namespace {

using nlohmann::json;

class ProbeInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("gst-inspect-1.0 rtpbin >/dev/null 2>&1") != 0 ||
        system("gst-inspect-1.0 rtppcmupay >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "GStreamer with its RTP plugins is not installed "
                      "(scripts/install-deps.sh --peers)";
    }
  }
};

// "gst-launch-1.0 -q" and the words of a pipeline description.
std::vector<std::string> gstLaunch(const std::string& pipeline) {
  std::vector<std::string> command = words(pipeline);
  command.insert(command.begin(), {"gst-launch-1.0", "-q"});
  return command;
}

std::string port(uint16_t number) { return std::to_string(number); }

// How long gst-launch may take to end once interrupted: it stops at once.
constexpr std::chrono::seconds kInterruptedGstEnds(10);

// rtpbin sends 8 kHz PCMU with sender reports; the probe takes the clock rate
// from the payload type, reads the reports and answers them.
//
// The test does not wait for gst-launch to end by itself. The pipeline ends
// when its RTCP sink has the end of the stream too, and rtpbin sends that
// only if its RTCP thread, woken to send the BYE as the stream ends, finds the
// end already marked on the RTP sink pad, which the streaming thread does
// after waking it: a thread that loses that race leaves the pipeline waiting
// for good (it did once in CI, for the full 60 s). The probe's count marks
// the end instead, and an interrupt stops gst-launch at once.
TEST_F(ProbeInteropTest, ReceivesRtpbinsAudioAndItsSenderReports) {
  const uint16_t probePort = freeRtpPort();
  // The stream lasts 3 s; a pipeline that fails sends nothing, and the
  // duration then ends the probe, not the test's timeout.
  ProbeProcess receiver({"recv", "--local", "127.0.0.1:" + port(probePort), "--count", "150",
                         "--duration", "10", "--json", "--quiet"});
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  // Twenty milliseconds of audio a packet; the AVPF profile lets rtpbin send
  // its first reports without the five seconds' wait of plain RTP. Nothing
  // is received: the probe answers the reports at the port they came from.
  const std::unique_ptr<ProbeProcess> sender = ProbeProcess::command(gstLaunch(
      "rtpbin name=rtpbin rtp-profile=avpf audiotestsrc num-buffers=150 samplesperbuffer=160 ! "
      "audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay ! rtpbin.send_rtp_sink_0 "
      "rtpbin.send_rtp_src_0 ! udpsink host=127.0.0.1 port=" +
      port(probePort) + " rtpbin.send_rtcp_src_0 ! udpsink host=127.0.0.1 port=" +
      port(probePort + 1) + " sync=false async=false"));
  const ProbeOutcome received = receiver.finish(kRunTimeout);
  sender->signal(SIGINT);
  const ProbeOutcome sent = sender->finish(kInterruptedGstEnds);
  ASSERT_EQ(0, sent.exitStatus) << (sent.exitStatus == -1
                                        ? "gst-launch did not end within 10 s of an interrupt, "
                                          "and was killed: "
                                        : "gst-launch failed: ")
                                << sent.err;
  ASSERT_EQ(0, received.exitStatus) << received.err;
  const json report = json::parse(received.out);
  EXPECT_EQ(150, report["received"]);
  EXPECT_EQ(0, report["lost"]);
  ASSERT_EQ(1u, report["streams"].size());
  EXPECT_EQ(0, report["streams"][0]["payload_type"]);
  EXPECT_EQ(8000, report["streams"][0]["clock_rate"]);
  // Counted at 90 kHz, 20 ms of 8 kHz timestamps would read as 18 ms of
  // jitter per packet.
  EXPECT_LT(report["jitter_ms"].get<double>(), 2.0);
  EXPECT_TRUE(report["latency_ms"].is_null());
  EXPECT_GE(report["rtcp"]["sender_reports"].get<int>(), 1);
  EXPECT_GE(report["rtcp"]["receiver_reports"].get<int>(), 1);
  // The probe's compounds carried extended reports, which rtpbin takes in
  // its stride: its stream and its sender reports came all the same; PCMU
  // is rated.
  EXPECT_GE(report["rtcp"]["xr"]["sent"].get<int>(), 1);
  EXPECT_EQ(0, report["rtcp"]["xr"]["skipped"]);
  EXPECT_TRUE(report["streams"][0]["quality"]["mos_cq"].is_number());
}

// rtpbin receives the probe's stream and reports on it: it read the probe's
// sender reports when its blocks give a round trip. Its first report comes
// 1.25 to 3.75 s in (half its five-second minimum, randomised), after the
// probe's first sender report, within the four seconds of the stream.
TEST_F(ProbeInteropTest, RtpbinAnswersTheProbesSenderReports) {
  const uint16_t gstPort = freeRtpPort();
  const uint16_t probePort = freeRtpPort();
  const std::unique_ptr<ProbeProcess> receiver = ProbeProcess::command(gstLaunch(
      "rtpbin name=rtpbin udpsrc port=" + port(gstPort) +
      " caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96 ! "
      "rtpbin.recv_rtp_sink_0 udpsrc port=" +
      port(gstPort + 1) +
      " caps=application/x-rtcp ! rtpbin.recv_rtcp_sink_0 rtpbin.send_rtcp_src_0 ! udpsink "
      "host=127.0.0.1 port=" +
      port(probePort + 1) + " sync=false async=false rtpbin. ! fakesink"));
  // rtpbin prints nothing when it is ready; its sockets are bound at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const ProbeOutcome sent = runProbe({"send", "--peer", "127.0.0.1:" + port(gstPort), "--local",
                                      "127.0.0.1:" + port(probePort), "--count", "2000", "--rate",
                                      "500", "--rtcp-interval", "0.5", "--json", "--quiet"});
  receiver->signal(SIGINT);
  receiver->finish(kRunTimeout);
  const json rtcp = json::parse(sent.out)["rtcp"];
  // rtpbin does not answer a BYE at once: unless its next report happens to
  // come within the sender's wait, the packets after its latest report stay
  // unconfirmed, which fails the run.
  const bool answered = rtcp["remote_unconfirmed"] == 0;
  ASSERT_EQ(answered ? 0 : 1, sent.exitStatus) << sent.err;
  if (!answered) {
    EXPECT_GT(rtcp["remote_unconfirmed"].get<int>(), 0) << sent.out;
    EXPECT_NE(std::string::npos, sent.err.find("did not answer the last sender report"))
        << sent.err;
  }
  EXPECT_GE(rtcp["receiver_reports"].get<int>(), 1);
  ASSERT_TRUE(rtcp["rtt_ms"].is_number()) << sent.out;
  EXPECT_GE(rtcp["rtt_ms"].get<double>(), 0.0);
  EXPECT_LT(rtcp["rtt_ms"].get<double>(), 100.0);
  // rtpbin counts the packets of its probation once more than its expected
  // range, so it reports one packet fewer than none lost.
  EXPECT_LE(std::abs(rtcp["remote_lost"].get<int>()), 1);
  EXPECT_LT(rtcp["remote_jitter_ms"].get<double>(), 5.0);
}

}  // namespace
}  // namespace test
}  // namespace quorin
