// SPDX-License-Identifier: Apache-2.0
// rtp-probe's stream table on its own: the receive statistics fed with
// audio streams interleaved as a trunk carries them (PCMU, one packet per
// 20 ms each), at 20 and at 10,000 streams, the same packets in all; a real
// stream among junk pairs under ever new SSRCs; and `rtp-probe analyze` of
// a capture of 10,000 such streams, as a child of its own for its peak
// resident memory. Each round measures both stream counts one after the
// other on this thread's CPU clock, so that the ratio of one round is taken
// under one load; the goal is the median of the rounds' ratios. It prints
// one line per goal and does not fail on goals: a loaded machine misses
// goals that a quiet one holds.
//
//   stream_table_bench           2,000,000 packets a measurement, 7 rounds
//   stream_table_bench --smoke   200,000 packets, 3 rounds
#include "analyze/measured_run.h"
#include "analyze/seeded_capture.h"
#include "report/goal_report.h"
#include "stats/receive_statistics.h"
#include "testkit/thread_cpu_clock.h"
#include "wire/rtp_packet.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using quorin::bench::atMost;
using quorin::bench::GoalReport;
using namespace rtp_probe;

constexpr int64_t kMs = 1000000;
constexpr uint32_t kFewStreams = 20;
constexpr uint32_t kManyStreams = 10000;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// One packet of stream `s`, its `i`-th, as the wire has it.
void writePacket(uint32_t s, uint32_t i, std::vector<uint8_t>* bytes) {
  RtpHeader header;
  header.payloadType = 0;
  header.sequence = static_cast<uint16_t>(s * 7 + i);
  header.timestamp = 160 * i;
  header.ssrc = 0x10000 + s;
  writeProbePacket(bytes->data(), bytes->size(), header, 0);
}

struct Fed {
  double nsPerPacket = 0;
  uint64_t streams = 0;
  uint64_t received = 0;
  uint64_t untracked = 0;
  size_t heapBytes = 0;  // Held by the statistics when the packets were in.
};

// `packets` packets of `streams` interleaved streams into fresh statistics
// with room for all of them, on this thread's CPU clock.
Fed feed(uint32_t streams, uint64_t packets) {
  ReceiveSettings settings;
  settings.maxStreams = kManyStreams;
  const size_t heapBefore = mallinfo2().uordblks;
  Fed fed;
  {
    ReceiveStatistics statistics(settings);
    std::vector<uint8_t> bytes(kRtpHeaderSize + 160);
    const uint64_t rounds = packets / streams;
    const int64_t startNs = quorin::testkit::threadCpuNs();
    for (uint32_t i = 0; i < rounds; ++i) {
      for (uint32_t s = 0; s < streams; ++s) {
        writePacket(s, i, &bytes);
        const int64_t arrivalNs = int64_t{i} * 20 * kMs + int64_t{s} * 20 * kMs / streams;
        statistics.addDatagram(bytes.data(), bytes.size(), arrivalNs);
      }
    }
    const int64_t spentNs = quorin::testkit::threadCpuNs() - startNs;
    fed.heapBytes = mallinfo2().uordblks - heapBefore;
    fed.nsPerPacket = static_cast<double>(spentNs) / static_cast<double>(rounds * streams);
    const ReceiveSummary summary = statistics.summary(false);
    fed.streams = summary.streams.size();
    fed.received = summary.received;
    fed.untracked = summary.untrackedPackets;
  }
  return fed;
}

// 2,000 junk pairs a second for three seconds, a real stream of 1,000
// packets/s through the middle two, 64 places: whether the real stream is
// tracked with all its packets from its first.
bool realStreamExactAmongJunk(std::string* figures) {
  ReceiveSettings settings;
  settings.maxStreams = 64;
  ReceiveStatistics statistics(settings);
  std::vector<uint8_t> bytes(kRtpHeaderSize + 20);
  RtpHeader header;
  uint32_t pair = 0;
  uint32_t real = 0;
  for (int64_t atUs = 0; atUs < 3000000; atUs += 250) {
    if (atUs % 500 == 0) {
      header.ssrc = 0x70000000u + pair * 2654435761u % 0x0FFFFFFF;
      header.sequence = static_cast<uint16_t>(pair * 131);
      for (int packet = 0; packet < 2; ++packet, ++header.sequence) {
        writeProbePacket(bytes.data(), bytes.size(), header, 0);
        statistics.addDatagram(bytes.data(), bytes.size(), atUs * 1000 + int64_t{packet} * 100000);
      }
      ++pair;
    }
    if (atUs >= 500000 && atUs < 2500000 && atUs % 1000 == 0) {
      RtpHeader packet;
      packet.ssrc = 0x5EA15EA1;
      packet.sequence = static_cast<uint16_t>(65000 + real);
      packet.timestamp = 8 * real++;
      writeProbePacket(bytes.data(), bytes.size(), packet, 0);
      statistics.addDatagram(bytes.data(), bytes.size(), atUs * 1000 + 1);
    }
  }
  const std::optional<StreamCounts> counts = statistics.countsOf(0x5EA15EA1);
  const ReceiveSummary summary = statistics.summary(false);
  *figures = "real stream " +
             (counts ? std::to_string(counts->received) + " of " + std::to_string(real) +
                           " received, " + std::to_string(counts->lost) + " lost"
                     : std::string("untracked")) +
             "; " + std::to_string(summary.untrackedPackets) +
             " junk packets untracked from about " + std::to_string(summary.untrackedSources) +
             " of " + std::to_string(pair) + " sources";
  return counts && counts->received == real && counts->lost == 0 && counts->firstSequence == 65000;
}

int run(int argc, char** argv) {
  const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
  const uint64_t packets = smoke ? 200000 : 2000000;
  const int rounds = smoke ? 3 : 7;
  std::vector<double> ratios;
  std::vector<double> few;
  std::vector<double> many;
  Fed fewFed;
  Fed manyFed;
  for (int round = 0; round < rounds; ++round) {
    // The order turns with the rounds, so that neither side is always first.
    if (round % 2 == 0) {
      fewFed = feed(kFewStreams, packets);
      manyFed = feed(kManyStreams, packets);
    } else {
      manyFed = feed(kManyStreams, packets);
      fewFed = feed(kFewStreams, packets);
    }
    few.push_back(fewFed.nsPerPacket);
    many.push_back(manyFed.nsPerPacket);
    ratios.push_back(manyFed.nsPerPacket / fewFed.nsPerPacket);
  }
  printf("%-34s %14s %10s %10s\n", "measure", "CPU/packet", "streams", "untracked");
  printf("%-34s %11.1f ns %10llu %10llu\n", "statistics, 20 audio streams", median(few),
         static_cast<unsigned long long>(fewFed.streams),
         static_cast<unsigned long long>(fewFed.untracked));
  printf("%-34s %11.1f ns %10llu %10llu\n", "statistics, 10000 audio streams", median(many),
         static_cast<unsigned long long>(manyFed.streams),
         static_cast<unsigned long long>(manyFed.untracked));
  printf("\n");

  GoalReport goals;
  goals.addRatio(
      "stream statistics CPU/packet at 10000 interleaved audio streams against 20", median(ratios),
      atMost(1.5),
      "medians " + std::to_string(median(many)) + " and " + std::to_string(median(few)) + " ns");
  const bool allTracked = manyFed.streams == kManyStreams && manyFed.untracked == 0 &&
                          manyFed.received == packets / kManyStreams * kManyStreams;
  goals.addCheck("every one of 10000 interleaved audio streams tracked with all its packets",
                 allTracked,
                 std::to_string(manyFed.streams) + " streams, " + std::to_string(manyFed.received) +
                     " packets received, " + std::to_string(manyFed.untracked) + " untracked");
  goals.addFigure("heap per tracked audio stream (the table, its index and the streams)",
                  static_cast<double>(manyFed.heapBytes) / kManyStreams, "bytes", atMost(4096),
                  "sizeof(TrackedStream) " + std::to_string(sizeof(TrackedStream)));
  std::string junk;
  const bool exact = realStreamExactAmongJunk(&junk);
  goals.addCheck("a real stream among 2000 junk pairs a second, 64 places: tracked, exact", exact,
                 junk);

  // The tool itself on a capture of 10,000 audio streams.
  const char* tmp = getenv("TMPDIR");
  const std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                           "/stream-table-bench-" + std::to_string(getpid()) + ".pcap";
  quorin::bench::analyze::CaptureShape shape;
  shape.name = "10000 streams x 214 B";
  shape.streams = kManyStreams;
  shape.packets = smoke ? 100000 : 1000000;
  quorin::bench::analyze::CaptureTruth truth;
  std::string problem;
  if (!quorin::bench::analyze::writeSeededCapture(
          path, shape, quorin::bench::analyze::CaptureFormat::kPcap, 0x5eed, &truth, &problem)) {
    goals.addUnmeasured("rtp-probe analyze peak RSS, 10000 audio streams", problem);
  } else {
    const quorin::bench::analyze::RunCost cost = quorin::bench::analyze::runMeasured(
        {RTP_PROBE_PATH, "analyze", path, "--json", "--quiet"}, "/dev/null");
    unlink(path.c_str());
    goals.addFigure("rtp-probe analyze peak RSS, 10000 audio streams (--json)",
                    static_cast<double>(cost.peakRssKiB) / 1024, "MiB", atMost(64),
                    std::to_string(truth.records) + " records");
  }
  goals.addNote("CPU is this thread's, over feeding the packets only; medians of " +
                std::to_string(rounds) + " rounds, the ratio the median of each round's ratio");
  goals.print();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
