// SPDX-License-Identifier: Apache-2.0
// `rtp-probe analyze` as a user runs it: hand-made captures of every link
// type it reads (pcap and pcapng), records cut by the snap length, damaged
// files, fragments and other traffic, flows picked by --port with their RTCP;
// captures of live runs on loopback against the live receiver's own report
// (their reports and their --csv lines) and against tshark; and the memory of
// a capture of a million packets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture_bytes.h"
#include "loopback_capture.h"
#include "probe_process.h"
#include "probe_report_json.h"
#include "support/udp_peer.h"
#include "wire/rtcp_packet.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorin {
namespace test {
namespace {

using nlohmann::json;

constexpr int64_t kMs = 1000000;
constexpr int64_t kStartNs = 1700000000LL * 1000000000LL;
constexpr uint16_t kRtpPort = 5004;
constexpr uint32_t kSsrc = 0x5eed0001;

ProbeOutcome analyze(const std::string& path, const std::vector<std::string>& more = {}) {
  std::vector<std::string> arguments = {"analyze", path, "--json"};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return runProbe(arguments);
}

// The order a sender's 100 packets of 20 ms of PCMU arrive in: 10, 11 and 50
// lost, 20 twice, 31 before 30.
std::vector<uint16_t> patternedOrder() {
  std::vector<uint16_t> order;
  for (uint16_t sequence = 0; sequence < 100; ++sequence) {
    if (sequence == 10 || sequence == 11 || sequence == 50) continue;
    if (sequence == 30) continue;
    order.push_back(sequence);
    if (sequence == 20) order.push_back(20);
    if (sequence == 31) order.push_back(30);
  }
  return order;
}
constexpr uint64_t kPatternReceived = 97;
constexpr uint64_t kPatternLost = 3;

// Each packet arrives 20 ms after the one before, whatever its number; the
// sequence number is counted from `firstSequence`.
std::vector<Record> streamRecords(Link link, const UdpFlow& flow,
                                  const std::vector<uint16_t>& order, uint16_t firstSequence = 0,
                                  uint32_t ssrc = kSsrc, int64_t startNs = kStartNs) {
  std::vector<Record> records;
  for (size_t i = 0; i < order.size(); ++i) {
    const uint16_t sequence = static_cast<uint16_t>(firstSequence + order[i]);
    const Bytes rtp = rtpPacket(0, sequence, 160u * order[i], ssrc);
    Record record;
    record.timeNs = startNs + static_cast<int64_t>(i) * 20 * kMs;
    record.frame = framed(link, flow.version, ipUdpPacket(flow, rtp));
    records.push_back(record);
  }
  return records;
}

struct LinkCase {
  Link link;
  const char* name;  // As libpcap names it, and so the report.
};

const LinkCase kLinks[] = {
    {Link::kNullLittleEndian, "NULL"},
    {Link::kNullBigEndian, "NULL"},
    {Link::kLoop, "LOOP"},
    {Link::kEthernet, "EN10MB"},
    {Link::kEthernetTwoVlanTags, "EN10MB"},
    {Link::kRaw, "RAW"},
    {Link::kIpv4, "IPV4"},
    {Link::kIpv6, "IPV6"},
    {Link::kLinuxSll, "LINUX_SLL"},
    {Link::kLinuxSll2, "LINUX_SLL2"},
};

bool tsharkPresent() { return system("command -v tshark >/dev/null 2>&1") == 0; }

// tshark's line for the stream of `ssrc` in `-z rtp,streams`, split at
// spaces, or nothing.
std::vector<std::string> tsharkStreamOf(const std::string& path, uint16_t port, uint32_t ssrc) {
  const std::string command = "tshark -r " + path + " -d udp.port==" + std::to_string(port) +
                              ",rtp -q -z rtp,streams 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char chunk[4096];
  while (size_t got = fread(chunk, 1, sizeof(chunk), pipe)) output.append(chunk, got);
  pclose(pipe);
  char ssrcText[16];
  snprintf(ssrcText, sizeof(ssrcText), "0x%08X", ssrc);
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(ssrcText) == std::string::npos) continue;
    return words(line);
  }
  ADD_FAILURE() << "tshark found no stream " << ssrcText << " in:\n" << output;
  return {};
}

// tshark's columns after the SSRC: payload, packets, lost, "(p%)", then
// min/mean/max delta and min/mean/max jitter.
struct TsharkStream {
  uint64_t packets = 0;
  int64_t lost = 0;
  double meanJitterMs = 0;
  double maxJitterMs = 0;
};

std::optional<TsharkStream> tsharkFigures(const std::string& path, uint16_t port, uint32_t ssrc) {
  const std::vector<std::string> columns = tsharkStreamOf(path, port, ssrc);
  char ssrcText[16];
  snprintf(ssrcText, sizeof(ssrcText), "0x%08X", ssrc);
  size_t at = 0;
  while (at < columns.size() && columns[at] != ssrcText) ++at;
  if (at + 11 >= columns.size()) return std::nullopt;
  TsharkStream stream;
  stream.packets = std::stoull(columns[at + 2]);
  stream.lost = std::stoll(columns[at + 3]);
  stream.meanJitterMs = std::stod(columns[at + 9]);
  stream.maxJitterMs = std::stod(columns[at + 10]);
  return stream;
}

// Every link type, in pcap with micro- and nanosecond timestamps and in
// pcapng, gives the same stream; tshark reads the same packets from the
// same bytes, so that the files are what those link types carry.
TEST(ProbeAnalyzeTest, ReadsEveryLinkTypeInPcapAndPcapng) {
  std::optional<json> first;
  for (const LinkCase& link : kLinks) {
    for (int version : {4, 6}) {
      if ((link.link == Link::kIpv4 && version == 6) || (link.link == Link::kIpv6 && version == 4))
        continue;
      const UdpFlow flow = testFlow(version, 40000, kRtpPort);
      const std::vector<Record> records = streamRecords(link.link, flow, patternedOrder());
      const uint32_t type = linkTypeNumber(link.link);
      const struct {
        const char* name;
        Bytes bytes;
      } files[] = {{"pcap, microseconds", pcapFile(type, records, false)},
                   {"pcap, nanoseconds", pcapFile(type, records, true)},
                   {"pcapng", pcapngFile(type, records)}};
      for (const auto& file : files) {
        SCOPED_TRACE(std::string(link.name) + ", IPv" + std::to_string(version) + ", " + file.name);
        const TemporaryFile capture(file.bytes);
        const ProbeOutcome outcome = analyze(capture.path());
        EXPECT_EQ(1, outcome.exitStatus) << outcome.err;  // Packets were lost.
        const json report = wholeReport(outcome);
        EXPECT_EQ("analyze", report["mode"]);
        EXPECT_EQ("capture", report["source"]);
        EXPECT_EQ(link.name, report["link_type"]);
        EXPECT_EQ(records.size(), report["capture"]["records"]);
        EXPECT_EQ(kPatternReceived, report["received"]);
        EXPECT_EQ(kPatternLost, report["lost"]);
        EXPECT_EQ(1, report["duplicated"]);
        EXPECT_EQ(1, report["reordered"]);
        ASSERT_EQ(1u, report["streams"].size());
        json stream = report["streams"][0];
        EXPECT_EQ(8000, stream["clock_rate"]);
        // 10 and 11 lost, and 50; the verdict names the sender the capture shows.
        EXPECT_EQ(2, stream["loss_bursts"]);
        EXPECT_EQ(2, stream["max_loss_burst"]);
        const std::string sender = version == 4 ? "127.0.0.1:40000" : "[::1]:40000";
        EXPECT_EQ(0u, stream["verdict"].get<std::string>().find(
                          "PCMU 8 kHz from " + sender + ": 3.0% lost in 2 bursts (longest 2)"))
            << stream["verdict"];
        stream.erase("verdict");
        if (!first) first = stream;
        EXPECT_EQ(*first, stream);
      }
      if (!tsharkPresent() || version != 4) continue;
      const TemporaryFile capture(pcapFile(type, records));
      const std::optional<TsharkStream> tshark = tsharkFigures(capture.path(), kRtpPort, kSsrc);
      ASSERT_TRUE(tshark) << link.name;
      EXPECT_EQ(records.size(), tshark->packets) << link.name;
    }
  }
}

// Arrivals 800 ns off their 20 ms beat, one way and the other: a jitter of
// 0.8 us that only timestamps finer than a microsecond hold.
TEST(ProbeAnalyzeTest, KeepsNanosecondTimestamps) {
  std::vector<uint16_t> order;
  for (uint16_t sequence = 0; sequence < 200; ++sequence) order.push_back(sequence);
  std::vector<Record> records = streamRecords(Link::kEthernet, testFlow(4, 40000, kRtpPort), order);
  for (size_t i = 1; i < records.size(); i += 2) records[i].timeNs += 800;
  for (const Bytes& bytes : {pcapFile(1, records, true), pcapngFile(1, records)}) {
    const TemporaryFile capture(bytes);
    const ProbeOutcome outcome = analyze(capture.path());
    EXPECT_EQ(0, outcome.exitStatus) << outcome.err;
    EXPECT_NEAR(0.0008, wholeReport(outcome)["jitter_ms"].get<double>(), 0.00002);
  }
}

// Records the snap length cut: in the RTP payload (a packet, cut), in a
// header extension (a packet still: its fixed header is whole), in the fixed
// RTP header (a datagram that is not RTP), and in the UDP header (no
// datagram).
TEST(ProbeAnalyzeTest, RecordsCutBySnapLengthAreCountedAndNeverReadPast) {
  std::vector<uint16_t> order;
  for (uint16_t sequence = 0; sequence < 20; ++sequence) order.push_back(sequence);
  const UdpFlow flow = testFlow(4, 40000, kRtpPort);
  std::vector<Record> records = streamRecords(Link::kEthernet, flow, order);
  Bytes extended = rtpPacket(0, 9, 160 * 9, kSsrc);
  extended[0] |= 0x10;
  const Bytes extension = {0xBE, 0xDE, 0, 2, 0x10, 1, 2, 3, 4, 5, 6, 7};
  extended.insert(extended.begin() + 12, extension.begin(), extension.end());
  records[9].frame = framed(Link::kEthernet, 4, ipUdpPacket(flow, extended));
  const size_t headers = 14 + 20 + 8;
  const struct {
    size_t record;
    size_t keep;
  } cuts[] = {{3, headers + 12 + 4}, {5, headers + 6}, {7, headers - 2}, {9, headers + 12 + 6}};
  for (const auto& cut : cuts) {
    Record& record = records[cut.record];
    record.wireLength = static_cast<uint32_t>(record.frame.size());
    record.frame.resize(cut.keep);
  }
  const TemporaryFile capture(pcapFile(1, records));
  const json report = wholeReport(analyze(capture.path()));
  EXPECT_EQ(20, report["capture"]["records"]);
  EXPECT_EQ(4, report["capture"]["truncated"]);
  EXPECT_EQ(19, report["capture"]["udp_datagrams"]);
  EXPECT_EQ(3, report["truncated"]);  // Datagrams whose payload was cut.
  EXPECT_EQ(1, report["not_rtp"]);
  EXPECT_EQ(18, report["received"]);
  EXPECT_EQ(2, report["lost"]);
  // What the wire carried, the cut packets' whole lengths included.
  EXPECT_EQ(size_t{18} * (12 + 160) + extension.size(), report["streams"][0]["bytes"]);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Damage ends the reading with one line that names the file and the byte
// offset of what could not be read, and status 2; the report of what was read
// before it comes first, where anything was.
TEST(ProbeAnalyzeTest, DamagedFilesNameTheByteOffsetAndExitTwo) {
  std::vector<uint16_t> order;
  for (uint16_t sequence = 0; sequence < 10; ++sequence) order.push_back(sequence);
  const std::vector<Record> records =
      streamRecords(Link::kRaw, testFlow(4, 40000, kRtpPort), order);
  const size_t recordSize = 16 + records[0].frame.size();
  const Bytes whole = pcapFile(101, records);
  const Bytes wholeNg = pcapngFile(101, records);
  const size_t ngHeaders = 28 + 32;
  const size_t ngBlock = 32 + (records[0].frame.size() + 3) / 4 * 4;
  auto cutTo = [](const Bytes& bytes, size_t size) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(size));
  };
  auto withField = [](Bytes bytes, size_t offset, uint32_t value) {
    memcpy(&bytes[offset], &value, sizeof(value));
    return bytes;
  };
  const struct {
    const char* name;
    Bytes bytes;
    size_t offset;         // Named in the line.
    uint64_t recordsRead;  // 0: no report.
  } cases[] = {
      {"file header cut", cutTo(whole, 10), 0, 0},
      {"no capture at all", Bytes(200, 'x'), 0, 0},
      {"first record runs past the end", cutTo(whole, 24 + recordSize - 1), 24, 0},
      {"last record runs past the end", cutTo(whole, whole.size() - 5), 24 + 9 * recordSize, 9},
      {"a record header cut", cutTo(whole, whole.size() + 7 - recordSize), 24 + 9 * recordSize, 9},
      {"an absurd captured length", withField(whole, 24 + 4 * recordSize + 8, 0x7FFFFFFF),
       24 + 4 * recordSize, 4},
      {"pcapng, last block runs past the end", cutTo(wholeNg, wholeNg.size() - 3),
       ngHeaders + 9 * ngBlock, 9},
      {"pcapng, a block length below any block's",
       withField(wholeNg, ngHeaders + 2 * ngBlock + 4, 8), ngHeaders + 2 * ngBlock, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryFile capture(c.bytes);
    const ProbeOutcome outcome = analyze(capture.path());
    EXPECT_EQ(2, outcome.exitStatus);
    const std::vector<std::string> lines = linesOf(outcome.err);
    ASSERT_EQ(1u, lines.size()) << outcome.err;
    const std::string named =
        "rtp-probe: " + capture.path() + ": byte offset " + std::to_string(c.offset) + ": ";
    EXPECT_EQ(0u, lines[0].rfind(named, 0)) << lines[0];
    if (c.recordsRead == 0) {
      EXPECT_EQ("", outcome.out);
      continue;
    }
    const json report = wholeReport(outcome);
    EXPECT_EQ(c.recordsRead, report["capture"]["records"]);
    EXPECT_EQ(c.recordsRead, report["received"]);
    EXPECT_EQ(lines[0].substr(("rtp-probe: " + capture.path() + ": ").size()),
              report["capture"]["damage"]);
    EXPECT_EQ(2, report["exit_status"]);
  }
}

// Damage past the first megabytes of a file, where the reading has gone
// through many refills of its buffer: the offset named is still the record's
// own, in pcap and in pcapng with a block among the packets that no packet
// length tells of.
TEST(ProbeAnalyzeTest, DamageFarIntoAFileNamesTheExactOffset) {
  constexpr size_t kRecords = 30000;  // About 6 MB.
  constexpr size_t kDamaged = 25000;
  std::vector<uint16_t> order(kRecords);
  for (size_t i = 0; i < kRecords; ++i) order[i] = static_cast<uint16_t>(i);
  const std::vector<Record> records =
      streamRecords(Link::kRaw, testFlow(4, 40000, kRtpPort), order);
  const size_t recordSize = 16 + records[0].frame.size();
  Bytes pcap = pcapFile(101, records);
  const uint32_t absurd = 0x7FFFFFFF;
  memcpy(&pcap[24 + kDamaged * recordSize + 8], &absurd, 4);

  const size_t ngHeaders = 28 + 32;
  const size_t ngBlock = 32 + (records[0].frame.size() + 3) / 4 * 4;
  Bytes ng = pcapngFile(101, records);
  // A block of local use, which a reader skips, after the 100th packet.
  const uint32_t extra[] = {0x40000BAD, 20, 0, 0, 20};
  const auto* extraBytes = reinterpret_cast<const uint8_t*>(extra);
  ng.insert(ng.begin() + static_cast<long>(ngHeaders + 100 * ngBlock), extraBytes,
            extraBytes + sizeof(extra));
  const size_t ngDamaged = ngHeaders + sizeof(extra) + kDamaged * ngBlock;
  const uint32_t tooShort = 8;
  memcpy(&ng[ngDamaged + 4], &tooShort, 4);

  const struct {
    const char* name;
    const Bytes& bytes;
    size_t offset;
  } cases[] = {{"pcap", pcap, 24 + kDamaged * recordSize}, {"pcapng", ng, ngDamaged}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryFile capture(c.bytes);
    const ProbeOutcome outcome = analyze(capture.path());
    EXPECT_EQ(2, outcome.exitStatus);
    EXPECT_EQ(0u, outcome.err.find("rtp-probe: " + capture.path() + ": byte offset " +
                                   std::to_string(c.offset) + ": "))
        << outcome.err;
    const json report = wholeReport(outcome);
    EXPECT_EQ(kDamaged, report["capture"]["records"]);
    EXPECT_EQ(kDamaged, report["received"]);
  }
}

// The system calls made on a capture of 30,000 records (6 MB), as strace
// sees them: reads of large pieces, none per record, and no seeks.
TEST(ProbeAnalyzeTest, ReadsACaptureInLargePiecesWithoutACallPerRecord) {
  if (system("command -v strace >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace is not installed (install-deps.sh --peers)";
  }
  std::vector<uint16_t> order(30000);
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint16_t>(i);
  const Bytes bytes =
      pcapngFile(101, streamRecords(Link::kRaw, testFlow(4, 40000, kRtpPort), order));
  const TemporaryFile capture(bytes);
  const TemporaryFile trace;
  // -y names each descriptor's file, so that only the capture's calls count.
  // The leak checker of a sanitizer build refuses to run under a tracer.
  const std::string command =
      "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -y "
      "-e trace=read,pread64,readv,lseek -o " +
      trace.path() + " " + RTP_PROBE_PATH + " analyze " + capture.path() +
      " --json >/dev/null 2>&1";
  ASSERT_EQ(0, system(command.c_str()));
  size_t reads = 0;
  size_t seeks = 0;
  std::ifstream lines(trace.path());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("<" + capture.path() + ">") == std::string::npos) continue;
    if (line.find("lseek(") != std::string::npos) {
      ++seeks;
    } else {
      ++reads;
    }
  }
  EXPECT_GE(reads, 1u);
  EXPECT_LE(reads, bytes.size() / 65536 + 4);
  EXPECT_EQ(0u, seeks);
}

// A record longer than the file's snap length is kept to the snap length, as
// libpcap reads it: a cut datagram, not a read past the record.
TEST(ProbeAnalyzeTest, RecordLongerThanTheSnapLengthIsCut) {
  std::vector<uint16_t> order = {0, 1, 2};
  const std::vector<Record> records =
      streamRecords(Link::kRaw, testFlow(4, 40000, kRtpPort), order);
  const TemporaryFile capture(pcapFile(101, records, true, 100));
  const ProbeOutcome outcome = analyze(capture.path());
  const json report = wholeReport(outcome);
  EXPECT_EQ(3, report["capture"]["records"]);
  EXPECT_EQ(3, report["received"]);
  EXPECT_EQ(3, report["truncated"]);
}

Bytes ipv4Fragment(uint16_t flagsAndOffset, uint8_t protocol) {
  Bytes packet = ipUdpPacket(testFlow(4, 40000, kRtpPort), rtpPacket(0, 1, 0, kSsrc));
  packet[6] = static_cast<uint8_t>(flagsAndOffset >> 8);
  packet[7] = static_cast<uint8_t>(flagsAndOffset);
  packet[9] = protocol;
  return packet;
}

// Fragments are counted apart, other traffic too, and neither touches the
// stream's figures.
TEST(ProbeAnalyzeTest, FragmentsAndOtherTrafficAreCountedApart) {
  std::vector<uint16_t> order;
  for (uint16_t sequence = 0; sequence < 30; ++sequence) order.push_back(sequence);
  std::vector<Record> records = streamRecords(Link::kEthernet, testFlow(4, 40000, kRtpPort), order);
  Bytes arp = framed(Link::kEthernet, 4, Bytes(28, 0));
  arp[12] = 0x08;
  arp[13] = 0x06;
  Bytes badUdp = framed(Link::kEthernet, 4,
                        ipUdpPacket(testFlow(4, 40000, kRtpPort), rtpPacket(0, 99, 0, kSsrc)));
  badUdp[14 + 24] = 0xFF;  // A UDP length past the packet.
  const Bytes others[] = {
      framed(Link::kEthernet, 4, ipv4Fragment(0x2000, 17)),
      framed(Link::kEthernet, 4, ipv4Fragment(0x0100, 17)),
      framed(Link::kEthernet, 4, ipv4Fragment(0x0000, 6)),
      arp,
      badUdp,
  };
  for (size_t i = 0; i < std::size(others); ++i) {
    Record record;
    record.timeNs = kStartNs + static_cast<int64_t>(i) * 7 * kMs;
    record.frame = others[i];
    records.insert(records.begin() + static_cast<long>(3 * i + 1), record);
  }
  const TemporaryFile capture(pcapngFile(1, records));
  const ProbeOutcome outcome = analyze(capture.path());
  EXPECT_EQ(0, outcome.exitStatus) << outcome.err;
  const json report = wholeReport(outcome);
  EXPECT_EQ(35, report["capture"]["records"]);
  EXPECT_EQ(30, report["capture"]["udp_datagrams"]);
  EXPECT_EQ(2, report["capture"]["fragments"]);
  EXPECT_EQ(2, report["capture"]["not_udp"]);
  EXPECT_EQ(1, report["capture"]["malformed"]);
  EXPECT_EQ(30, report["received"]);
  EXPECT_EQ(0, report["lost"]);
  EXPECT_EQ(0.0, report["jitter_ms"]);
}

// Frames of five packets, each frame one datagram as a sender's segmentation
// offload leaves it in a capture: analyze takes them apart as the receiving
// system does.
TEST(ProbeAnalyzeTest, ReadsCoalescedDatagramsAsTheirPackets) {
  const UdpFlow flow = testFlow(4, 40000, kRtpPort);
  std::vector<Record> records;
  for (uint16_t frame = 0; frame < 20; ++frame) {
    Bytes packets;
    for (uint16_t i = 0; i < 5; ++i) {
      const auto sequence = static_cast<uint16_t>(65500 + 5 * frame + i);
      const Bytes packet = rtpPacket(96, sequence, 3000u * frame, kSsrc, i == 4 ? 80 : 1000);
      packets.insert(packets.end(), packet.begin(), packet.end());
    }
    Record record;
    record.timeNs = kStartNs + int64_t{frame} * 33 * kMs;
    record.frame = framed(Link::kEthernet, 4, ipUdpPacket(flow, packets));
    records.push_back(record);
  }
  const TemporaryFile capture(pcapFile(1, records));
  const ProbeOutcome outcome = analyze(capture.path());
  EXPECT_EQ(0, outcome.exitStatus) << outcome.err;
  const json report = wholeReport(outcome);
  EXPECT_EQ(20, report["capture"]["coalesced"]);
  EXPECT_EQ(100, report["received"]);
  EXPECT_EQ(0, report["lost"]);
  EXPECT_EQ(1, report["streams"][0]["wraps"]);
  EXPECT_EQ(20 * (4 * 1012 + 92), report["streams"][0]["bytes"]);
}

Record rtcpRecord(const rtp_probe::RtcpMessage& message, uint16_t from, uint16_t to,
                  int64_t timeNs) {
  Record record;
  record.timeNs = timeNs;
  record.frame = framed(Link::kEthernet, 4,
                        ipUdpPacket(testFlow(4, from, to), rtp_probe::buildRtcpCompound(message)));
  return record;
}

// Two RTP flows, RTCP on the port above the first (both ways) and on the RTP
// port itself: --port takes one flow and its RTCP, and counts the rest apart;
// without it, every flow is a stream.
TEST(ProbeAnalyzeTest, PortPicksTheFlowAndItsRtcp) {
  std::vector<Record> records =
      streamRecords(Link::kEthernet, testFlow(4, 40000, kRtpPort), patternedOrder());
  std::vector<uint16_t> order;
  for (uint16_t sequence = 0; sequence < 40; ++sequence) order.push_back(sequence);
  const std::vector<Record> other = streamRecords(Link::kEthernet, testFlow(4, 40100, 6000), order,
                                                  500, 0x000e0002, kStartNs + 5);
  records.insert(records.end(), other.begin(), other.end());
  rtp_probe::RtcpMessage senderReport;
  senderReport.ssrc = kSsrc;
  senderReport.senderInfo = rtp_probe::SenderInfo{};
  senderReport.cname = "sender";
  rtp_probe::RtcpMessage receiverReport;
  receiverReport.ssrc = 0x0bad;
  receiverReport.blocks.push_back(rtp_probe::ReportBlock{});
  receiverReport.cname = "receiver";
  rtp_probe::RtcpMessage bye = senderReport;
  bye.bye = true;
  const int64_t at = kStartNs + 3 * kMs;
  records.push_back(rtcpRecord(senderReport, 40001, kRtpPort + 1, at));
  records.push_back(rtcpRecord(senderReport, 40001, kRtpPort + 1, at + 1000 * kMs));
  records.push_back(rtcpRecord(receiverReport, kRtpPort + 1, 40001, at + 1100 * kMs));
  records.push_back(rtcpRecord(receiverReport, 40000, kRtpPort, at + 1200 * kMs));
  records.push_back(rtcpRecord(bye, 40001, kRtpPort + 1, at + 1900 * kMs));
  const TemporaryFile capture(pcapFile(1, records));

  const json picked = wholeReport(analyze(capture.path(), {"--port", std::to_string(kRtpPort)}));
  ASSERT_EQ(1u, picked["streams"].size());
  EXPECT_EQ(kSsrc, picked["streams"][0]["ssrc"]);
  EXPECT_EQ(kPatternLost, picked["lost"]);
  EXPECT_EQ(order.size(), picked["capture"]["other_udp"]);
  EXPECT_EQ(1, picked["rtcp_datagrams"]);  // The one on the RTP port.
  EXPECT_EQ(3, picked["rtcp"]["sender_reports"]);
  EXPECT_EQ(2, picked["rtcp"]["receiver_reports"]);
  EXPECT_EQ(1, picked["rtcp"]["byes"]);

  const json other6000 = wholeReport(analyze(capture.path(), {"--port", "6000"}));
  ASSERT_EQ(1u, other6000["streams"].size());
  EXPECT_EQ(500, other6000["streams"][0]["first_sequence"]);
  EXPECT_EQ(0, other6000["rtcp"]["sender_reports"]);

  const json all = wholeReport(analyze(capture.path()));
  EXPECT_EQ(2u, all["streams"].size());
  EXPECT_EQ(0, all["capture"]["other_udp"]);
  EXPECT_EQ(3, all["rtcp"]["sender_reports"]);
  EXPECT_EQ(5, all["rtcp_datagrams"]);
}

// The last 10 of 110 packets missing from the capture, and the sender's
// report with its BYE in it counting 110: analyze counts them lost at the
// end, as the live receiver did. The same BYE from another host, or followed
// by a sender report (the source came back), counts nothing.
TEST(ProbeAnalyzeTest, LossAtTheEndsFromTheByesPacketCount) {
  struct ByeCase {
    const char* name;
    uint8_t byeHost;  // The last byte of the BYE's IPv4 source.
    bool reportAfter;
    uint64_t lostAtEnds;
  } cases[] = {
      {"the sender's own", 1, false, 10},
      {"from another host", 9, false, 0},
      {"and a sender report after it", 1, true, 0},
  };
  std::vector<uint16_t> order;
  for (uint16_t sequence = 0; sequence < 100; ++sequence) order.push_back(sequence);
  for (const ByeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> records =
        streamRecords(Link::kEthernet, testFlow(4, 40000, kRtpPort), order);
    rtp_probe::RtcpMessage leaving;
    leaving.ssrc = kSsrc;
    leaving.senderInfo = rtp_probe::SenderInfo{0, 0, 110, 110 * 160};
    leaving.cname = "sender";
    leaving.bye = true;
    UdpFlow rtcpFlow = testFlow(4, 40001, kRtpPort + 1);
    rtcpFlow.source[3] = c.byeHost;
    const int64_t at = kStartNs + 2300 * kMs;
    Record bye;
    bye.timeNs = at;
    bye.frame =
        framed(Link::kEthernet, 4, ipUdpPacket(rtcpFlow, rtp_probe::buildRtcpCompound(leaving)));
    records.push_back(bye);
    if (c.reportAfter) {
      rtp_probe::RtcpMessage back = leaving;
      back.bye = false;
      records.push_back(rtcpRecord(back, 40001, kRtpPort + 1, at + 100 * kMs));
    }
    const TemporaryFile capture(pcapFile(1, records));
    const ProbeOutcome outcome = analyze(capture.path(), {"--port", std::to_string(kRtpPort)});
    const json report = wholeReport(outcome);
    EXPECT_EQ(c.lostAtEnds, report["lost"]);
    EXPECT_EQ(c.lostAtEnds, report["lost_at_ends"]);
    EXPECT_EQ(100 + c.lostAtEnds, report["expected"]);
    ASSERT_EQ(1u, report["streams"].size());
    EXPECT_EQ(c.lostAtEnds, report["streams"][0]["lost_at_ends"]);
    EXPECT_EQ(c.lostAtEnds > 0 ? 1 : 0, outcome.exitStatus) << outcome.err;
  }
}

std::string loopback(int version, uint16_t port) {
  return version == 4 ? "127.0.0.1:" + std::to_string(port) : "[::1]:" + std::to_string(port);
}

// The receiver's report and analyze's of a capture of the same run agree
// exactly where they count and to microseconds on jitter: the same datagrams
// with the system's timestamps, taken at the same point of their way.
void expectSameFigures(const json& live, const json& captured) {
  for (const char* key : {"received", "expected", "lost", "duplicated", "reordered"}) {
    EXPECT_EQ(live[key], captured[key]) << key;
  }
  ASSERT_EQ(live["streams"].size(), captured["streams"].size());
  for (size_t i = 0; i < live["streams"].size(); ++i) {
    const json& a = live["streams"][i];
    const json& b = captured["streams"][i];
    for (const char* key : {"ssrc", "received", "lost", "duplicated", "reordered", "bytes",
                            "loss_bursts", "max_loss_burst", "burst_density", "gap_density"}) {
      EXPECT_EQ(a[key], b[key]) << key;
    }
    ASSERT_EQ(a["frames"].is_null(), b["frames"].is_null());
    if (!a["frames"].is_null()) {
      for (const char* key : {"received", "incomplete", "packets_mean"}) {
        EXPECT_EQ(a["frames"][key], b["frames"][key]) << key;
      }
    }
    for (const char* key : {"jitter_ms", "jitter_mean_ms", "jitter_max_ms", "max_gap_ms"}) {
      EXPECT_NEAR(a[key].get<double>(), b[key].get<double>(), 0.005) << key;
    }
  }
}

// A sender of the test's own sends PCMU with known loss, a duplicate and a
// reordered pair to a live receiver, captured on loopback: analyze gives the
// receiver's figures, and tshark the same packets, loss and jitter.
TEST(ProbeAnalyzeTest, CaptureOfALiveRunAgreesWithTheReceiverAndTshark) {
  if (!dumpcapPresent()) GTEST_SKIP() << "dumpcap is not installed (install-deps.sh --peers)";
  const uint16_t port = freeRtpPort();
  const TemporaryFile file;
  LoopbackCapture capture("udp port " + std::to_string(port), file.path());
  ASSERT_TRUE(capture.ready());
  const std::vector<uint16_t> order = patternedOrder();
  ProbeProcess receiver({"recv", "--local", loopback(4, port), "--no-rtcp", "--count",
                         std::to_string(order.size()), "--json", "--quiet"});
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  UdpPeer peer(Family::kV4);
  // 2 ms of 8 kHz audio a packet, sent about as often: the sleeps' overshoot
  // is the jitter.
  for (uint16_t sequence : order) {
    peer.sendTo(port, rtpPacket(0, sequence, 16u * sequence, kSsrc, 16));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const ProbeOutcome received = receiver.finish(kRunTimeout);
  const ProbeOutcome captured = capture.stop();
  ASSERT_EQ(1, received.exitStatus) << received.err;
  const json live = wholeReport(received);
  const ProbeOutcome analyzed = analyze(file.path(), {"--port", std::to_string(port)});
  EXPECT_EQ(1, analyzed.exitStatus) << analyzed.err;
  const json report = wholeReport(analyzed);
  EXPECT_EQ(order.size(), report["capture"]["records"]) << captured.err;
  EXPECT_EQ(kPatternReceived, live["received"]);
  EXPECT_EQ(kPatternLost, live["lost"]);
  EXPECT_EQ(1, live["duplicated"]);
  EXPECT_EQ(1, live["reordered"]);
  expectSameFigures(live, report);

  if (!tsharkPresent()) GTEST_SKIP() << "tshark is not installed (install-deps.sh --peers)";
  const std::optional<TsharkStream> tshark = tsharkFigures(file.path(), port, kSsrc);
  ASSERT_TRUE(tshark);
  EXPECT_EQ(order.size(), tshark->packets);
  // tshark takes the duplicate off the loss.
  EXPECT_EQ(static_cast<int64_t>(kPatternLost) - 1, tshark->lost);
  const json& stream = report["streams"][0];
  EXPECT_NEAR(stream["jitter_max_ms"].get<double>(), tshark->maxJitterMs, 0.03);
  EXPECT_NEAR(stream["jitter_mean_ms"].get<double>(), tshark->meanJitterMs, 0.03);
  EXPECT_NEAR(report["jitter_max_ms"].get<double>(), tshark->maxJitterMs, 0.03);
  EXPECT_NEAR(report["jitter_mean_ms"].get<double>(), tshark->meanJitterMs, 0.03);
  const ProbeOutcome text = runProbe({"analyze", file.path(), "--port", std::to_string(port)});
  char line[128];
  snprintf(line, sizeof(line), "interarrival jitter, at the end), mean %.3f ms, max %.3f ms",
           report["jitter_mean_ms"].get<double>(), report["jitter_max_ms"].get<double>());
  EXPECT_NE(std::string::npos, text.out.find(line)) << text.out;
}

std::vector<std::vector<std::string>> csvRowsOf(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    // Empty fields kept, the last one too.
    std::vector<std::string> row(1);
    for (char c : line) {
      if (c == ',') {
        row.emplace_back();
      } else {
        row.back() += c;
      }
    }
    rows.push_back(row);
  }
  return rows;
}

// The receiver's --csv and analyze's of its capture: the same packets in the
// same order with the same figures, arrivals and jitter to microseconds.
void expectSameCsv(const std::string& live, const std::string& captured) {
  const auto a = csvRowsOf(live);
  const auto b = csvRowsOf(captured);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a[0], b[0]);  // The header.
  for (size_t i = 1; i < a.size(); ++i) {
    ASSERT_EQ(11u, a[i].size()) << "line " << i;
    ASSERT_EQ(11u, b[i].size()) << "line " << i;
    for (size_t column : {1, 2, 3, 4, 7, 8, 9}) {
      EXPECT_EQ(a[i][column], b[i][column]) << "line " << i;
    }
    EXPECT_NEAR(std::stod(a[i][0]), std::stod(b[i][0]), 5e-6) << "line " << i;
    // Empty in both for a packet whose source was not yet a stream.
    ASSERT_EQ(a[i][6].empty(), b[i][6].empty()) << "line " << i;
    if (!a[i][6].empty()) {
      EXPECT_NEAR(std::stod(a[i][6]), std::stod(b[i][6]), 0.005) << "line " << i;
      EXPECT_NEAR(std::stod(a[i][10]), std::stod(b[i][10]), 0.01) << "line " << i;
    }
  }
}

class ProbeAnalyzeFamilyTest : public ::testing::TestWithParam<int> {};

// The probe's own sender and receiver with their RTCP: analyze of the capture
// reads the same stream and the same reports in both directions.
TEST_P(ProbeAnalyzeFamilyTest, CaptureOfAProbeRunHasItsStreamAndItsRtcp) {
  if (!dumpcapPresent()) GTEST_SKIP() << "dumpcap is not installed (install-deps.sh --peers)";
  const int version = GetParam();
  const uint16_t port = freeRtpPort();
  const TemporaryFile file;
  LoopbackCapture capture(
      "udp port " + std::to_string(port) + " or udp port " + std::to_string(port + 1), file.path());
  ASSERT_TRUE(capture.ready());
  const TemporaryFile liveCsv;
  const TemporaryFile capturedCsv;
  ProbeProcess receiver({"recv", "--local", loopback(version, port), "--count", "2000",
                         "--rtcp-interval", "0.2", "--csv", liveCsv.path(), "--json", "--quiet"});
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  const ProbeOutcome sent =
      runProbe({"send", "--peer", loopback(version, port), "--count", "2000", "--rate", "2000",
                "--rtcp-interval", "0.2", "--json", "--quiet"});
  const ProbeOutcome received = receiver.finishAfter(sent, kRunTimeout);
  capture.stop();
  ASSERT_EQ(0, sent.exitStatus) << sent.err;
  ASSERT_EQ(0, received.exitStatus) << received.err;
  const json live = wholeReport(received);
  const ProbeOutcome analyzed =
      analyze(file.path(), {"--port", std::to_string(port), "--csv", capturedCsv.path()});
  EXPECT_EQ(0, analyzed.exitStatus) << analyzed.err;
  const json report = wholeReport(analyzed);
  EXPECT_EQ("EN10MB", report["link_type"]);
  expectSameCsv(liveCsv.path(), capturedCsv.path());  // Loopback frames as Ethernet on Linux.
  EXPECT_EQ(2000, report["received"]);
  expectSameFigures(live, report);
  // What the receiver heard and sent, both seen on the wire.
  EXPECT_GE(live["rtcp"]["sender_reports"].get<int>(), 1);
  EXPECT_EQ(live["rtcp"]["sender_reports"], report["rtcp"]["sender_reports"]);
  EXPECT_EQ(live["rtcp"]["receiver_reports"], report["rtcp"]["receiver_reports"]);
  EXPECT_GE(report["rtcp"]["byes"].get<int>(), live["rtcp"]["byes"].get<int>());
}

struct VersionName {
  std::string operator()(const ::testing::TestParamInfo<int>& param) const {
    return "IPv" + std::to_string(param.param);
  }
};
INSTANTIATE_TEST_SUITE_P(Families, ProbeAnalyzeFamilyTest, ::testing::Values(4, 6), VersionName());

// Frames sent in one call each, which the library hands to the system to cut
// up: the capture on loopback holds one datagram per frame, the receiver
// gets the packets, and analyze gives the receiver's figures.
TEST(ProbeAnalyzeTest, CaptureOfFramesAgreesWithTheReceiver) {
  if (!dumpcapPresent()) GTEST_SKIP() << "dumpcap is not installed (install-deps.sh --peers)";
  const uint16_t port = freeRtpPort();
  const TemporaryFile file;
  LoopbackCapture capture("udp port " + std::to_string(port), file.path());
  ASSERT_TRUE(capture.ready());
  ProbeProcess receiver(
      {"recv", "--local", loopback(4, port), "--no-rtcp", "--count", "1000", "--json", "--quiet"});
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  const ProbeOutcome sent = runProbe({"send", "--peer", loopback(4, port), "--no-rtcp", "--count",
                                      "1000", "--frame", "10", "--rate", "200", "--quiet"});
  const ProbeOutcome received = receiver.finishAfter(sent, kRunTimeout);
  capture.stop();
  ASSERT_EQ(0, sent.exitStatus) << sent.err;
  ASSERT_EQ(0, received.exitStatus) << received.err;
  const ProbeOutcome analyzed = analyze(file.path(), {"--port", std::to_string(port)});
  EXPECT_EQ(0, analyzed.exitStatus) << analyzed.err;
  const json report = wholeReport(analyzed);
  EXPECT_EQ(1000, report["received"]) << "coalesced: " << report["capture"]["coalesced"];
  expectSameFigures(wholeReport(received), report);
}

// The most resident memory a run of the probe with `arguments` had, from the
// system's account of the child.
long peakResidentKiB(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = arguments;
  words.insert(words.begin(), RTP_PROBE_PATH);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage = {};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  return usage.ru_maxrss;
}

// A capture of a million packets from 10,000 sources, raw IPv4 with bare RTP
// headers: analyze holds no more of it than of its first 100,000 packets.
// By then each stream has grown what it grows only once it needs it (its
// playout window widens as its transits spread): what the rest adds would
// be held per packet.
TEST(ProbeAnalyzeTest, MemoryStaysFlatOverAMillionPacketsFromTenThousandSources) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory back: resident size tells nothing";
#endif
  constexpr uint32_t kSources = 10000;
  auto capture = [&](uint32_t packets) {
    const UdpFlow flow = testFlow(4, 40000, kRtpPort);
    Bytes file = pcapFile(101, {});
    Record record;
    for (uint32_t i = 0; i < packets; ++i) {
      const uint32_t source = i % kSources;
      const auto sequence = static_cast<uint16_t>(i / kSources);
      record.timeNs = kStartNs + static_cast<int64_t>(i) * 50000;
      record.frame = ipUdpPacket(flow, rtpPacket(0, sequence, 160u * sequence, source + 1, 0));
      const Bytes one = pcapFile(101, {record});
      file.insert(file.end(), one.begin() + 24, one.end());
    }
    return file;
  };
  const TemporaryFile small(capture(100000));
  const TemporaryFile large(capture(1000000));
  const long smallKiB = peakResidentKiB({"analyze", small.path(), "--json"});
  const long largeKiB = peakResidentKiB({"analyze", large.path(), "--json"});
  ASSERT_GT(smallKiB, 0);
  ASSERT_GT(largeKiB, 0);
  EXPECT_LT(largeKiB - smallKiB, 5 * 1024)
      << "peak resident size " << smallKiB << " KiB for 100,000 packets, " << largeKiB
      << " KiB for a million";
  const json report = wholeReport(analyze(large.path()));
  EXPECT_EQ(1000000, report["capture"]["records"]);
  EXPECT_EQ(1000000, report["datagrams"]);
}

}  // namespace
}  // namespace test
}  // namespace quorin
