// SPDX-License-Identifier: Apache-2.0
// rtp-probe-plot on a receiver's CSV of two interleaved streams: every stream
// draws whole in every panel (the fourth, of each packet's transit above the
// lowest, included), under a legend that names its SSRC and payload type. The PNG is only checked
// to be one; the same picture as SVG shows what gnuplot drew, plot by plot.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_process.h"
#include "support/udp_peer.h"
#include "wire/rtp_packet.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorin {
namespace test {
namespace {

using nlohmann::json;

struct PlannedStream {
  uint32_t ssrc;
  uint8_t payloadType;
  uint16_t firstSequence;
  unsigned every;     // One packet every `every` ticks.
  unsigned dropEach;  // Every dropEach-th sequence number is never sent.
  const char* legend;
};

const PlannedStream kStreams[] = {
    {0x0a0b0c0d, 0, 1000, 1, 25, "SSRC 0x0a0b0c0d PT 0"},
    {0xfedcba98, 96, 65400, 2, 20, "SSRC 0xfedcba98 PT 96"},
};
constexpr unsigned kTicks = 400;

// At `tick` milliseconds into the stream, on its payload type's clock.
std::vector<uint8_t> probePacket(const PlannedStream& stream, uint16_t sequence, unsigned tick) {
  std::vector<uint8_t> packet(200);
  rtp_probe::RtpHeader header;
  header.payloadType = stream.payloadType;
  header.sequence = sequence;
  header.timestamp = tick * (stream.payloadType == 0 ? 8 : 90);
  header.ssrc = stream.ssrc;
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  rtp_probe::writeProbePacket(packet.data(), packet.size(), header, nowNs);
  return packet;
}

// The sequence number `stream` sends at `tick`, if it sends one.
std::optional<uint16_t> sequenceAt(const PlannedStream& stream, unsigned tick) {
  if (tick % stream.every != 0) return std::nullopt;
  const unsigned index = tick / stream.every;
  if (index % stream.dropEach == stream.dropEach / 2) return std::nullopt;
  return static_cast<uint16_t>(stream.firstSequence + index);
}

uint64_t plannedTotal() {
  uint64_t total = 0;
  for (unsigned tick = 0; tick < kTicks; ++tick) {
    for (const PlannedStream& stream : kStreams) total += sequenceAt(stream, tick) ? 1 : 0;
  }
  return total;
}

// Interleaves the streams a tick (a millisecond) apart; returns the packets
// sent of each.
std::vector<uint64_t> sendStreams(uint16_t port) {
  UdpPeer peer(Family::kV4);
  std::vector<uint64_t> sent(std::size(kStreams), 0);
  for (unsigned tick = 0; tick < kTicks; ++tick) {
    for (size_t s = 0; s < std::size(kStreams); ++s) {
      if (const std::optional<uint16_t> sequence = sequenceAt(kStreams[s], tick)) {
        peer.sendTo(port, probePacket(kStreams[s], *sequence, tick));
        ++sent[s];
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return sent;
}

// One plot of gnuplot's SVG: the panel it is in ('a' the first), its legend,
// and what it drew: pen moves (the legend's sample is one, each piece of a
// line another), line segments and point marks.
struct DrawnPlot {
  char panel = 0;
  std::string legend;
  size_t moves = 0;
  size_t segments = 0;
  size_t points = 0;
};

size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// The text of the group that starts at `open`, up to its closing tag.
std::string groupAt(const std::string& svg, size_t open) {
  int depth = 0;
  for (size_t at = open; at < svg.size();) {
    const size_t next = svg.find('<', at);
    if (next == std::string::npos) break;
    if (svg.compare(next, 3, "<g ") == 0 || svg.compare(next, 3, "<g>") == 0) ++depth;
    if (svg.compare(next, 4, "</g>") == 0 && --depth == 0) return svg.substr(open, next - open);
    at = next + 1;
  }
  return std::string();
}

std::vector<DrawnPlot> plotsOf(const std::string& svg) {
  const std::string marker = "<g id=\"gnuplot_plot_";
  std::vector<DrawnPlot> plots;
  for (size_t at = svg.find(marker); at != std::string::npos; at = svg.find(marker, at + 1)) {
    const size_t idEnd = svg.find('"', at + marker.size());
    const std::string group = groupAt(svg, at);
    DrawnPlot plot;
    plot.panel = svg[idEnd - 1];
    const size_t text = group.find("<text>");
    if (text != std::string::npos) {
      plot.legend = group.substr(text + 6, group.find("</text>", text) - text - 6);
    }
    for (size_t d = group.find(" d='"); d != std::string::npos; d = group.find(" d='", d + 1)) {
      const std::string path = group.substr(d, group.find('\'', d + 4) - d);
      plot.moves += occurrences(path, "M");
      plot.segments += occurrences(path, "L");
    }
    plot.points = occurrences(group, "<use ");
    plots.push_back(plot);
  }
  return plots;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

ProbeOutcome plot(const std::string& csv, const std::string& picture) {
  std::remove(picture.c_str());
  const std::unique_ptr<ProbeProcess> plotter =
      ProbeProcess::command({RTP_PROBE_PLOT_PATH, csv, picture, "two streams"});
  return plotter->finish(kRunTimeout);
}

TEST(ProbePlotTest, EveryStreamDrawsWholeInEveryPanel) {
  if (system("command -v gnuplot >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "gnuplot is not installed (scripts/install-deps.sh --peers)";
  }
  const std::string csv = ::testing::TempDir() + "probe_plot_two_streams.csv";
  const uint16_t port = freeLoopbackPort(AF_INET);
  ProbeProcess receiver({"recv", "--local", "127.0.0.1:" + std::to_string(port), "--count",
                         std::to_string(plannedTotal()), "--no-rtcp", "--csv", csv, "--json",
                         "--quiet"});
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  const std::vector<uint64_t> sent = sendStreams(port);
  const ProbeOutcome received = receiver.finish(kRunTimeout);
  const json report = json::parse(received.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(report.is_object()) << received.out << received.err;
  ASSERT_EQ(2u, report["streams"].size());
  for (size_t s = 0; s < std::size(kStreams); ++s) {
    ASSERT_EQ(kStreams[s].ssrc, report["streams"][s]["ssrc"]);
    ASSERT_EQ(sent[s], report["streams"][s]["received"]) << "the picture needs every packet";
    ASSERT_GT(report["streams"][s]["lost"].get<int>(), 0);
  }

  // Each row names its packet's payload type, after the columns of earlier
  // versions.
  std::ifstream rows(csv);
  std::string row;
  std::getline(rows, row);
  while (std::getline(rows, row)) {
    std::vector<std::string> fields(1);
    for (char c : row) {
      if (c == ',') {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    ASSERT_EQ(11u, fields.size()) << row;
    const uint32_t ssrc = static_cast<uint32_t>(std::stoul(fields[1]));
    const PlannedStream& stream = ssrc == kStreams[0].ssrc ? kStreams[0] : kStreams[1];
    EXPECT_EQ(std::to_string(stream.payloadType), fields[8]) << row;
  }

  const std::string png = ::testing::TempDir() + "probe_plot_two_streams.png";
  const ProbeOutcome drawn = plot(csv, png);
  ASSERT_EQ(0, drawn.exitStatus) << drawn.err;
  EXPECT_EQ(std::string("\x89PNG\r\n\x1a\n", 8), readFile(png).substr(0, 8));

  const std::string svg = ::testing::TempDir() + "probe_plot_two_streams.svg";
  const ProbeOutcome drawnSvg = plot(csv, svg);
  ASSERT_EQ(0, drawnSvg.exitStatus) << drawnSvg.err;
  std::map<char, std::vector<DrawnPlot>> panels;
  for (const DrawnPlot& drawnPlot : plotsOf(readFile(svg))) {
    panels[drawnPlot.panel].push_back(drawnPlot);
  }
  ASSERT_EQ(4u, panels.size()) << "latency, jitter, loss, transit above the lowest";
  for (const auto& [panel, plots] : panels) {
    SCOPED_TRACE(std::string("panel ") + panel);
    ASSERT_EQ(std::size(kStreams), plots.size());
    for (size_t s = 0; s < plots.size(); ++s) {
      SCOPED_TRACE(kStreams[s].legend);
      EXPECT_EQ(kStreams[s].legend, plots[s].legend);
      if (panel == 'a') {
        // A mark per packet, and one beside the legend.
        EXPECT_EQ(sent[s] + 1, plots[s].points);
        continue;
      }
      if (panel == 'd') {
        // A mark per packet but the first, its source still on probation,
        // and one beside the legend.
        EXPECT_EQ(sent[s], plots[s].points);
        continue;
      }
      // The legend's sample, then one line through all the stream's packets.
      EXPECT_EQ(2u, plots[s].moves);
      if (panel == 'b') {
        // The stream's first packet, its source still on probation, has no
        // jitter yet.
        EXPECT_EQ(sent[s] - 1, plots[s].segments);
      }
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace quorin
