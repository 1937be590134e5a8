// SPDX-License-Identifier: Apache-2.0
// rtp-probe's packet parsers and statistics over a run of datagrams (RTCP
// compounds and probe packets as they are built, then damaged, or raw bytes)
// with arbitrary arrival times, truncation marks and receiver settings
// (playout delays included). Some sources send coherent streams whose
// timestamps and arrival times follow their sequence numbers, with jumps far
// ahead and behind, so that outages, late packets, probation and eviction are
// reached as well as restarts and strays, and the loss runs, frames and
// lateness they give. Datagrams come from a few addresses, so that a tracked
// SSRC is heard from elsewhere (a collision, or a source that moved), and
// floods of new sources overrun a small table of untracked ones, so that the
// heaviest are kept, places are earned by traffic and streams give theirs
// up. No sockets: the statistics are pure.
#include "fuzz_support.h"

#include "stats/receive_statistics.h"
#include "wire/rtcp_packet.h"
#include "wire/rtp_packet.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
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

bool fraction(double value) { return std::isfinite(value) && value >= 0 && value <= 1; }

// Loss runs, frames and late packets count among the packets they came from.
void checkQuality(const QualityFigures& quality, const StreamCounts& counts) {
  const LossPatternFigures& loss = quality.loss;
  require(loss.lost <= loss.decided && loss.lossBursts <= loss.lost &&
              loss.maxLossBurst <= loss.lost && (loss.lost == 0) == (loss.lossBursts == 0) &&
              loss.intervalLossBursts <= loss.lossBursts &&
              loss.intervalMaxLossBurst <= loss.maxLossBurst && loss.bursts <= loss.lossBursts,
          "loss runs add up");
  require(fraction(loss.burstDensity) && fraction(loss.gapDensity) &&
              std::isfinite(loss.burstDurationMs) && loss.burstDurationMs >= 0 &&
              std::isfinite(loss.gapDurationMs) && loss.gapDurationMs >= 0,
          "densities are fractions, durations finite and not negative");
  const FrameFigures& frames = quality.frames;
  require(frames.incomplete <= frames.received && frames.marked <= frames.received &&
              frames.received <= frames.packets && frames.packets <= counts.received,
          "frames hold received packets");
  require(!frames.spanMs || (frames.spanMs->p50Ms >= 0 && frames.spanMs->maxMs >= 0 &&
                             frames.spanMs->maxMs <= static_cast<double>(kMaxLatencyNs) / 1e6),
          "frame spans within the histogram's range");
  const LatenessFigures& lateness = quality.lateness;
  require(lateness.delays.count <= kMaxPlayoutDelays && lateness.packets <= counts.received,
          "lateness counts received packets");
  for (size_t i = 0; i < lateness.delays.count; ++i) {
    require(lateness.late[i] <= lateness.packets, "late packets among those with a transit");
  }
}

void checkStream(const StreamCounts& c) {
  require(c.lost == (c.expected > c.received ? c.expected - c.received : 0), "lost adds up");
  require(std::isfinite(c.jitterMs) && c.jitterMs >= 0 && c.jitterMaxMs >= c.jitterMs &&
              std::isfinite(c.jitterMeanMs) && c.jitterMeanMs >= 0 && c.maxGapMs >= 0,
          "jitter and gaps are finite and not negative");
  require(c.clockRate >= kMinClockRate && c.clockRate <= kMaxClockRate, "a clock rate in range");
  require(c.outages <= c.sequenceJumps, "every outage is a jump");
  require(c.longestOutageMs >= 0 && c.longestOutageMs <= c.maxGapMs &&
              (c.outages > 0 || c.longestOutageMs == 0),
          "an outage lasts no longer than the longest gap, and none without one");
}

void checkSummary(const ReceiveSummary& summary, uint64_t datagrams, uint64_t rtp,
                  size_t maxStreams) {
  require(summary.rtpPackets == rtp && summary.untrackedPackets <= rtp &&
              (summary.untrackedPackets == 0) == (summary.untrackedSources == 0),
          "untracked packets are RTP, and come from some source");
  require(summary.ssrcCollisions <= summary.foreignPackets, "a collision is a foreign packet");
  require(summary.datagrams == datagrams, "every datagram counted");
  require(summary.datagrams == rtp + summary.notRtp + summary.rtcp + summary.empty,
          "every datagram is of one kind");
  require(summary.streams.size() <= maxStreams, "streams within the cap");
  require(summary.evictedStreams == 0 || summary.streams.size() == maxStreams,
          "a stream gives up its place only when every place is taken");
  const StreamCounts& evicted = summary.evicted;
  uint64_t accounted = summary.untrackedPackets + summary.foreignPackets + evicted.received +
                       evicted.duplicated + evicted.strays;
  StreamCounts total = evicted;
  for (const StreamReport& stream : summary.streams) {
    const StreamCounts& c = stream.counts;
    checkStream(c);
    checkQuality(stream.quality, c);
    accounted += c.received + c.duplicated + c.strays;
    total.received += c.received;
    total.lost += c.lost;
    total.outages += c.outages;
    total.longestOutageMs = std::max(total.longestOutageMs, c.longestOutageMs);
  }
  require(accounted == rtp,
          "every RTP datagram is received, duplicated, stray, foreign or untracked, in a stream "
          "tracked now or evicted");
  require(summary.received == total.received && summary.lost == total.lost &&
              summary.outages == total.outages && summary.longestOutageMs == total.longestOutageMs,
          "the totals are the streams', those evicted included");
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

// What a coherent source sent last: its timestamps and arrival times follow
// its sequence numbers at a pace of its own.
struct CoherentSource {
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t unitsPerPacket = 160;
  int64_t nanosecondsPerPacket = 20000000;
};

constexpr size_t kCoherentSources = 4;

// Mostly the next number, sometimes a few back or ahead, a hole beyond the
// sequence check, or a packet far behind.
int32_t consumeStep(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 15)) {
    case 0:
      return input.ConsumeIntegralInRange<int32_t>(2999, 32768);
    case 1:
      return -input.ConsumeIntegralInRange<int32_t>(100, 32767);
    case 2:
      return input.ConsumeIntegralInRange<int32_t>(-100, 3000);
    default:
      return 1;
  }
}

// The next header of one of the coherent sources; moves the arrival time on
// by what its timestamps say, give or take a little.
RtpHeader consumeCoherent(FuzzedDataProvider& input, std::vector<CoherentSource>* sources,
                          int64_t* arrivalNs) {
  const size_t which = input.ConsumeIntegralInRange<size_t>(0, sources->size() - 1);
  CoherentSource& source = (*sources)[which];
  const int32_t step = consumeStep(input);
  source.sequence = static_cast<uint16_t>(source.sequence + static_cast<uint16_t>(step));
  source.timestamp += static_cast<uint32_t>(step) * source.unitsPerPacket;
  if (step > 0) {
    const int64_t ahead = step * source.nanosecondsPerPacket +
                          input.ConsumeIntegralInRange<int64_t>(-5000000, 5000000);
    *arrivalNs = static_cast<int64_t>(static_cast<uint64_t>(*arrivalNs) +
                                      static_cast<uint64_t>(std::max<int64_t>(ahead, 0)));
  }
  RtpHeader header;
  header.payloadType = 0;
  header.sequence = source.sequence;
  header.timestamp = source.timestamp;
  header.ssrc = 0x1000 + static_cast<uint32_t>(which);
  // Frames of a timestamp (no step of units) that a marker may end.
  header.marker = input.ConsumeBool();
  return header;
}

// A probe packet with any header fields and send time, or the next packet of
// a coherent source.
std::vector<uint8_t> consumeRtp(FuzzedDataProvider& input, std::vector<CoherentSource>* sources,
                                int64_t* arrivalNs) {
  RtpHeader header;
  if (input.ConsumeBool()) {
    header = consumeCoherent(input, sources, arrivalNs);
    std::vector<uint8_t> bytes(kRtpHeaderSize);
    writeProbePacket(bytes.data(), bytes.size(), header, 0);
    return bytes;
  }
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
std::vector<uint8_t> consumeDatagram(FuzzedDataProvider& input,
                                     std::vector<CoherentSource>* sources, int64_t* arrivalNs) {
  std::vector<uint8_t> bytes;
  switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      bytes = consumeRtcp(input);
      break;
    case 1:
      bytes = consumeRtp(input, sources, arrivalNs);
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

// Takes datagrams into the statistics and checks what each one was taken
// for.
class Feeder {
 public:
  explicit Feeder(const ReceiveSettings& settings) : mStatistics(settings) {}

  // From one of a few addresses, or none known.
  void take(const std::vector<uint8_t>& bytes, size_t originalSize, int64_t arrivalNs,
            size_t from = 0) {
    Datagram datagram{bytes.data(), bytes.size(), originalSize, arrivalNs};
    if (from > 0) datagram.source = &mAddresses[(from - 1) % mAddresses.size()];
    const DatagramKind kind = mStatistics.addDatagram(datagram);
    ++mDatagrams;
    const bool truncated = originalSize > bytes.size();
    const bool parsesAsRtp = parseRtpPacket(bytes.data(), bytes.size(), truncated).has_value();
    require(parsesAsRtp == (kind == DatagramKind::kRtp), "RTP exactly when the parser says so");
    require(!(isRtcp(bytes.data(), bytes.size()) && parsesAsRtp), "RTCP is never RTP");
    if (kind == DatagramKind::kRtp) ++mRtp;
    const std::optional<RtcpCompound> compound = parseRtcpCompound(bytes.data(), bytes.size());
    if (compound) checkRtcpRoundTrip(*compound);
  }

  void check(size_t maxStreams) const {
    checkSummary(mStatistics.summary(true), mDatagrams, mRtp, maxStreams);
  }

 private:
  ReceiveStatistics mStatistics;
  const std::array<FrameAddress, 3> mAddresses = {
      FrameAddress{4, {127, 0, 0, 1}, 5004}, FrameAddress{4, {127, 0, 0, 2}, 5004},
      FrameAddress{6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5004}};
  uint64_t mDatagrams = 0;
  uint64_t mRtp = 0;
};

// A run of up to 64 packets in sequence from one coherent source, cheap in
// input bytes, so that a source's pace is learned and its jumps judged by it.
void feedRun(FuzzedDataProvider& input, std::vector<CoherentSource>* sources, int64_t* arrivalNs,
             Feeder* feeder) {
  CoherentSource& source = (*sources)[input.ConsumeIntegralInRange<size_t>(0, sources->size() - 1)];
  const size_t run = input.ConsumeIntegralInRange<size_t>(1, 64);
  const size_t from = input.ConsumeIntegralInRange<size_t>(0, 3);
  const size_t ssrcIndex = static_cast<size_t>(&source - sources->data());
  for (size_t i = 0; i < run; ++i) {
    ++source.sequence;
    source.timestamp += source.unitsPerPacket;
    *arrivalNs = static_cast<int64_t>(static_cast<uint64_t>(*arrivalNs) +
                                      static_cast<uint64_t>(source.nanosecondsPerPacket));
    RtpHeader header;
    header.sequence = source.sequence;
    header.timestamp = source.timestamp;
    header.ssrc = 0x1000 + static_cast<uint32_t>(ssrcIndex);
    std::vector<uint8_t> bytes(kRtpHeaderSize);
    writeProbePacket(bytes.data(), bytes.size(), header, 0);
    feeder->take(bytes, 0, *arrivalNs, from);
  }
}

// Up to 512 new sources of one or two packets in sequence each, cheap in
// input bytes: junk that overruns the table of untracked sources.
void feedFlood(FuzzedDataProvider& input, int64_t* arrivalNs, Feeder* feeder) {
  const uint32_t sources = input.ConsumeIntegralInRange<uint32_t>(1, 512);
  const uint32_t first = input.ConsumeIntegral<uint32_t>();
  const bool pairs = input.ConsumeBool();
  const size_t from = input.ConsumeIntegralInRange<size_t>(0, 3);
  for (uint32_t i = 0; i < sources; ++i) {
    RtpHeader header;
    header.ssrc = first + i * 2654435761u;
    header.sequence = static_cast<uint16_t>(i * 131);
    header.timestamp = i * 160;
    std::vector<uint8_t> bytes(kRtpHeaderSize);
    for (int packet = 0; packet < (pairs ? 2 : 1); ++packet) {
      writeProbePacket(bytes.data(), bytes.size(), header, 0);
      *arrivalNs = static_cast<int64_t>(static_cast<uint64_t>(*arrivalNs) + 100000);
      feeder->take(bytes, 0, *arrivalNs, from);
      ++header.sequence;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  ReceiveSettings settings;
  settings.maxStreams = input.ConsumeIntegralInRange<size_t>(1, 8);
  settings.untrackedCapacity = input.ConsumeIntegralInRange<size_t>(1, 256);
  settings.clockRates.setOverride(
      {input.ConsumeIntegralInRange<uint8_t>(0, 127),
       input.ConsumeIntegralInRange<uint32_t>(kMinClockRate, kMaxClockRate)});
  settings.playoutDelays.count = input.ConsumeIntegralInRange<size_t>(0, kMaxPlayoutDelays);
  for (size_t i = 0; i < settings.playoutDelays.count; ++i) {
    settings.playoutDelays.ms[i] = input.ConsumeIntegralInRange<uint32_t>(1, kMaxPlayoutDelayMs);
  }
  Feeder feeder(settings);
  std::vector<CoherentSource> sources(kCoherentSources);
  for (CoherentSource& source : sources) {
    source.sequence = input.ConsumeIntegral<uint16_t>();
    source.timestamp = input.ConsumeIntegral<uint32_t>();
    source.unitsPerPacket = input.ConsumeIntegralInRange<uint32_t>(0, 3000);
    source.nanosecondsPerPacket = input.ConsumeIntegralInRange<int64_t>(100000, 40000000);
  }
  int64_t arrivalNs = input.ConsumeIntegral<int64_t>();
  while (input.remaining_bytes() > 0) {
    // Mostly small steps, sometimes anything at all.
    if (input.ConsumeBool()) {
      arrivalNs = input.ConsumeIntegral<int64_t>();
    } else {
      const uint64_t step = input.ConsumeIntegralInRange<uint64_t>(0, 100000000);
      arrivalNs = static_cast<int64_t>(static_cast<uint64_t>(arrivalNs) + step);
    }
    const int action = input.ConsumeIntegralInRange<int>(0, 7);
    if (action <= 1) {
      feedRun(input, &sources, &arrivalNs, &feeder);
      continue;
    }
    if (action == 2) {
      feedFlood(input, &arrivalNs, &feeder);
      continue;
    }
    const bool cut = input.ConsumeBool();
    const size_t originalSize = cut ? input.ConsumeIntegralInRange<size_t>(0, 70000) : 0;
    const std::vector<uint8_t> bytes = consumeDatagram(input, &sources, &arrivalNs);
    feeder.take(bytes, originalSize, arrivalNs, input.ConsumeIntegralInRange<size_t>(0, 3));
  }
  feeder.check(settings.maxStreams);
  return 0;
}
