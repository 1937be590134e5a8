// rtp-probe's packet parsers and statistics over a run of datagrams (RTCP
// compounds and probe packets as they are built, then damaged, or raw bytes)
// with arbitrary arrival times, truncation marks and receiver settings. No
// sockets: the statistics are pure.
#include "fuzz_support.h"

#include "stats/receive_statistics.h"
#include "wire/rtcp_packet.h"
#include "wire/rtp_packet.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <vector>

namespace {

using quorin::fuzz::require;
using namespace rtp_probe;

constexpr size_t kMaxDatagram = 1500;

void requireSameBlock(const ReportBlock& a, const ReportBlock& b) {
  require(a.ssrc == b.ssrc && a.fractionLost == b.fractionLost &&
              a.cumulativeLost == b.cumulativeLost &&
              a.extendedHighestSequence == b.extendedHighestSequence && a.jitter == b.jitter &&
              a.lastSenderReport == b.lastSenderReport &&
              a.delaySinceLastSenderReport == b.delaySinceLastSenderReport,
          "a report block survives building and parsing");
}

// What the parser read, built again, reads back the same.
void checkRtcpRoundTrip(const RtcpCompound& compound) {
  for (const RtcpReport& report : compound.reports) {
    require(report.blocks.size() <= kMaxReportBlocksPerPacket, "at most 31 blocks per report");
    RtcpMessage message;
    message.ssrc = report.ssrc;
    message.senderInfo = report.senderInfo;
    message.blocks = report.blocks;
    const std::vector<uint8_t> bytes = buildRtcpCompound(message);
    const std::optional<RtcpCompound> again = parseRtcpCompound(bytes.data(), bytes.size());
    require(again && again->reports.size() == 1, "a built compound parses");
    const RtcpReport& back = again->reports[0];
    require(back.ssrc == report.ssrc &&
                back.senderInfo.has_value() == report.senderInfo.has_value() &&
                back.blocks.size() == report.blocks.size(),
            "a report survives building and parsing");
    for (size_t i = 0; i < back.blocks.size(); ++i)
      requireSameBlock(report.blocks[i], back.blocks[i]);
  }
}

void checkSummary(const ReceiveSummary& summary, uint64_t datagrams, uint64_t rtp,
                  size_t maxStreams) {
  require(summary.datagrams == datagrams, "every datagram counted");
  require(summary.datagrams == rtp + summary.notRtp + summary.rtcp + summary.empty,
          "every datagram is of one kind");
  require(summary.streams.size() <= maxStreams, "streams within the cap");
  uint64_t accounted = summary.untrackedPackets;
  for (const StreamReport& stream : summary.streams) {
    const StreamCounts& c = stream.counts;
    accounted += c.received + c.duplicated + c.strays;
    require(c.lost == (c.expected > c.received ? c.expected - c.received : 0), "lost adds up");
    require(std::isfinite(c.jitterMs) && c.jitterMs >= 0 && c.jitterMaxMs >= c.jitterMs &&
                std::isfinite(c.jitterMeanMs) && c.jitterMeanMs >= 0 && c.maxGapMs >= 0,
            "jitter and gaps are finite and not negative");
    require(c.clockRate >= kMinClockRate && c.clockRate <= kMaxClockRate, "a clock rate in range");
  }
  require(accounted == rtp, "every RTP datagram is received, duplicated, stray or untracked");
  if (summary.latency) {
    const double limitMs = static_cast<double>(kMaxLatencyNs) / 1e6;
    require(std::fabs(summary.latency->p50Ms) <= limitMs &&
                std::fabs(summary.latency->p99Ms) <= limitMs &&
                std::fabs(summary.latency->maxMs) <= limitMs,
            "latencies within the histogram's range");
  }
}

ReportBlock consumeBlock(FuzzedDataProvider& input) {
  ReportBlock block;
  block.ssrc = input.ConsumeIntegral<uint32_t>();
  block.fractionLost = input.ConsumeIntegral<uint8_t>();
  block.cumulativeLost =
      input.ConsumeIntegralInRange<int32_t>(kMinCumulativeLost, kMaxCumulativeLost);
  block.extendedHighestSequence = input.ConsumeIntegral<uint32_t>();
  block.jitter = input.ConsumeIntegral<uint32_t>();
  block.lastSenderReport = input.ConsumeIntegral<uint32_t>();
  block.delaySinceLastSenderReport = input.ConsumeIntegral<uint32_t>();
  return block;
}

// A compound as the probe would send it, checked to parse back as it was
// built; the caller may then damage it.
std::vector<uint8_t> consumeRtcp(FuzzedDataProvider& input) {
  RtcpMessage message;
  message.ssrc = input.ConsumeIntegral<uint32_t>();
  if (input.ConsumeBool()) {
    message.senderInfo =
        SenderInfo{input.ConsumeIntegral<uint64_t>(), input.ConsumeIntegral<uint32_t>(),
                   input.ConsumeIntegral<uint32_t>(), input.ConsumeIntegral<uint32_t>()};
  }
  const size_t blocks = input.ConsumeIntegralInRange<size_t>(0, 40);
  for (size_t i = 0; i < blocks; ++i) message.blocks.push_back(consumeBlock(input));
  message.cname = input.ConsumeRandomLengthString(300);
  message.bye = input.ConsumeBool();
  std::vector<uint8_t> bytes = buildRtcpCompound(message);
  const std::optional<RtcpCompound> parsed = parseRtcpCompound(bytes.data(), bytes.size());
  require(parsed && !parsed->reports.empty() && parsed->names.size() == 1 &&
              parsed->names[0].cname == message.cname.substr(0, kMaxCnameLength) &&
              parsed->byes.size() == (message.bye ? 1u : 0u),
          "a built compound parses as it was built");
  size_t block = 0;
  for (const RtcpReport& report : parsed->reports) {
    for (const ReportBlock& read : report.blocks) requireSameBlock(message.blocks[block++], read);
  }
  require(block == blocks, "every block comes back");
  return bytes;
}

// A probe packet with any header fields and send time.
std::vector<uint8_t> consumeRtp(FuzzedDataProvider& input) {
  RtpHeader header;
  header.payloadType = input.ConsumeIntegralInRange<uint8_t>(0, 127);
  header.marker = input.ConsumeBool();
  header.sequence = input.ConsumeIntegral<uint16_t>();
  header.timestamp = input.ConsumeIntegral<uint32_t>();
  header.ssrc = input.ConsumeIntegralInRange<uint32_t>(0, 3);
  std::vector<uint8_t> bytes(input.ConsumeIntegralInRange<size_t>(kRtpHeaderSize, 64));
  writeProbePacket(bytes.data(), bytes.size(), header, input.ConsumeIntegral<int64_t>());
  return bytes;
}

// Built packets with a few bytes overwritten, or raw bytes.
std::vector<uint8_t> consumeDatagram(FuzzedDataProvider& input) {
  std::vector<uint8_t> bytes;
  switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      bytes = consumeRtcp(input);
      break;
    case 1:
      bytes = consumeRtp(input);
      break;
    default:
      return input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, kMaxDatagram));
  }
  const size_t damage = input.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t i = 0; i < damage && !bytes.empty(); ++i) {
    bytes[input.ConsumeIntegralInRange<size_t>(0, bytes.size() - 1)] =
        input.ConsumeIntegral<uint8_t>();
  }
  if (input.ConsumeBool()) bytes.resize(input.ConsumeIntegralInRange<size_t>(0, bytes.size()));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  ReceiveSettings settings;
  settings.maxStreams = input.ConsumeIntegralInRange<size_t>(1, 8);
  settings.clockRates.setOverride(
      {input.ConsumeIntegralInRange<uint8_t>(0, 127),
       input.ConsumeIntegralInRange<uint32_t>(kMinClockRate, kMaxClockRate)});
  ReceiveStatistics statistics(settings);
  uint64_t datagrams = 0;
  uint64_t rtp = 0;
  int64_t arrivalNs = input.ConsumeIntegral<int64_t>();
  while (input.remaining_bytes() > 0) {
    // Mostly small steps, sometimes anything at all.
    if (input.ConsumeBool()) {
      arrivalNs = input.ConsumeIntegral<int64_t>();
    } else {
      const uint64_t step = input.ConsumeIntegralInRange<uint64_t>(0, 100000000);
      arrivalNs = static_cast<int64_t>(static_cast<uint64_t>(arrivalNs) + step);
    }
    const bool cut = input.ConsumeBool();
    const size_t originalSize = cut ? input.ConsumeIntegralInRange<size_t>(0, 70000) : 0;
    const std::vector<uint8_t> bytes = consumeDatagram(input);
    Datagram datagram{bytes.data(), bytes.size(), originalSize, arrivalNs};
    const DatagramKind kind = statistics.addDatagram(datagram);
    ++datagrams;
    const bool truncated = originalSize > bytes.size();
    const bool parsesAsRtp = parseRtpPacket(bytes.data(), bytes.size(), truncated).has_value();
    require(parsesAsRtp == (kind == DatagramKind::kRtp), "RTP exactly when the parser says so");
    require(!(isRtcp(bytes.data(), bytes.size()) && parsesAsRtp), "RTCP is never RTP");
    if (kind == DatagramKind::kRtp) ++rtp;
    const std::optional<RtcpCompound> compound = parseRtcpCompound(bytes.data(), bytes.size());
    if (compound) checkRtcpRoundTrip(*compound);
  }
  checkSummary(statistics.summary(true), datagrams, rtp, settings.maxStreams);
  return 0;
}
