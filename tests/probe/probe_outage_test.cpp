// SPDX-License-Identifier: Apache-2.0
// Jumps of the sequence number beyond the sequence check of RTP receivers,
// judged by the stream's timestamps and arrival times: outages of thousands
// of packets (lost, not a restart), senders that began anew (a restart, no
// loss), and packets hundreds behind the highest under heavy jitter (late,
// not strays). Synthetic streams of several kinds, each packet's fate known.
#include "stats/stream_statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace rtp_probe {
namespace {

constexpr int64_t kMs = 1000000;

// How a sender stamps and spaces its packets.
struct Shape {
  const char* name;
  uint32_t clockRate;
  double packetsPerSecond;
  uint32_t framePackets;  // Packets sharing one timestamp (video); 1 for audio.
  uint32_t talkPackets;   // Packets between two silences left out; 0: none.
  double silenceMs;
  double jitterMs;  // Each packet delayed by a seeded uniform 0..jitterMs.
};

// 2,000 packets/s of each kind.
const Shape kShapes[] = {
    {"8 kHz audio", 8000, 2000, 1, 0, 0, 0},
    {"90 kHz video, 8 packets a frame", 90000, 2000, 8, 0, 0, 0},
    {"8 kHz audio with silence left out", 8000, 2000, 1, 700, 450, 0},
    {"90 kHz stream with 0-40 ms jitter", 90000, 2000, 1, 0, 0, 40},
};

struct Sent {
  uint64_t index;  // Order of sending.
  Arrival arrival;
};

// `count` packets of `shape` from sequence `firstSequence` and timestamp
// `firstTimestamp`, sent from `startNs` on, in the order they arrive.
class ScriptedStream {
 public:
  ScriptedStream(const Shape& shape, uint64_t seed) : mShape(shape), mRandom(seed) {}

  void send(uint64_t count, uint16_t firstSequence, uint32_t firstTimestamp, int64_t startNs) {
    const double packetNs = 1e9 / mShape.packetsPerSecond;
    const double frameNs = packetNs * mShape.framePackets;
    double mediaNs = 0;  // Time into the media, silences included.
    for (uint64_t i = 0; i < count; ++i) {
      if (mShape.talkPackets > 0 && i > 0 && i % mShape.talkPackets == 0) {
        mediaNs += mShape.silenceMs * kMs;
      }
      const uint64_t frame = i / mShape.framePackets;
      const double frameStartNs = mediaNs + static_cast<double>(frame) * frameNs;
      Sent sent;
      sent.index = mSentCount++;
      sent.arrival.sequence = static_cast<uint16_t>(firstSequence + i);
      sent.arrival.rtpTimestamp =
          firstTimestamp +
          static_cast<uint32_t>(std::llround(frameStartNs * mShape.clockRate / 1e9));
      const double offsetNs =
          frameStartNs + static_cast<double>(i % mShape.framePackets) * packetNs;
      const double delayNs =
          std::uniform_real_distribution<double>(0, mShape.jitterMs * kMs)(mRandom);
      sent.arrival.arrivalNs = startNs + std::llround(offsetNs + delayNs);
      sent.arrival.bytes = 100;
      mPackets.push_back(sent);
      mEndNs = startNs + std::llround(offsetNs + packetNs);
    }
  }

  // Drops `length` packets from the `start`th sent.
  void drop(uint64_t start, uint64_t length) {
    mPackets.erase(std::remove_if(mPackets.begin(), mPackets.end(),
                                  [&](const Sent& sent) {
                                    return sent.index >= start && sent.index < start + length;
                                  }),
                   mPackets.end());
  }

  void duplicate(uint64_t index) {
    for (const Sent& sent : mPackets) {
      if (sent.index != index) continue;
      Sent copy = sent;
      copy.arrival.arrivalNs += 1000;
      mPackets.push_back(copy);
      return;
    }
  }

  int64_t endNs() const { return mEndNs; }

  // In arrival order; equal times keep the order of sending.
  std::vector<Sent> arrivals() const {
    std::vector<Sent> ordered = mPackets;
    std::stable_sort(ordered.begin(), ordered.end(), [](const Sent& a, const Sent& b) {
      return a.arrival.arrivalNs < b.arrival.arrivalNs;
    });
    return ordered;
  }

 private:
  Shape mShape;
  std::mt19937_64 mRandom;
  std::vector<Sent> mPackets;
  uint64_t mSentCount = 0;
  int64_t mEndNs = 0;
};

StreamCounts countsOf(const Shape& shape, const std::vector<Sent>& arrivals) {
  StreamStatistics statistics(shape.clockRate);
  for (const Sent& sent : arrivals) statistics.add(sent.arrival);
  return statistics.counts();
}

// Packets that came after one sent later, as a receiver counting late
// arrivals sees them (copies aside).
uint64_t lateArrivals(const std::vector<Sent>& arrivals) {
  uint64_t late = 0;
  uint64_t highest = 0;
  bool any = false;
  std::vector<bool> seen;
  for (const Sent& sent : arrivals) {
    if (sent.index >= seen.size()) seen.resize(sent.index + 1);
    if (seen[sent.index]) continue;
    seen[sent.index] = true;
    if (any && sent.index < highest) ++late;
    highest = any ? std::max(highest, sent.index) : sent.index;
    any = true;
  }
  return late;
}

// At 2,000 packets/s an outage of 2,999 packets or more went for a restart:
// its packets were not lost. Every kind of stream, with the hole clear of the
// sequence wrap and across it, up to the longest hole the 16-bit number
// tells apart from a late packet.
TEST(ProbeOutageTest, LongHolesAreOutagesWithTheirPacketsLost) {
  const uint64_t kBefore = 4000;
  const uint64_t kAfter = 2000;
  for (const Shape& shape : kShapes) {
    for (const uint64_t hole : {2999u, 3000u, 5000u, 30000u, 32767u}) {
      // The first packet to arrive after the longest hole must be the first
      // after it: reordered, it would be more than halfway round.
      if (hole == 32767 && shape.jitterMs > 0) continue;
      for (const bool acrossWrap : {false, true}) {
        SCOPED_TRACE(std::string(shape.name) + ", hole of " + std::to_string(hole) +
                     (acrossWrap ? ", across the wrap" : ""));
        const uint16_t first =
            acrossWrap ? static_cast<uint16_t>(65536 - kBefore - hole / 2) : uint16_t{1000};
        ScriptedStream stream(shape, hole);
        stream.send(kBefore + hole + kAfter, first, 0x89ABCDEFu, 1000 * kMs);
        stream.drop(kBefore, hole);
        const StreamCounts counts = countsOf(shape, stream.arrivals());
        EXPECT_EQ(kBefore + kAfter, counts.received);
        EXPECT_EQ(hole, counts.lost);
        EXPECT_EQ(1u, counts.outages);
        EXPECT_EQ(0u, counts.restarts);
        EXPECT_EQ(0u, counts.strays);
        EXPECT_EQ(acrossWrap ? 1u : 0u, counts.wraps);
        // From the last packet before the hole to the first after it.
        const double holeMs = static_cast<double>(hole + 1) / shape.packetsPerSecond * 1000;
        // And the silences between them, one before each talk spurt: a whole number.
        const uint64_t silences = shape.talkPackets > 0 ? (kBefore + hole) / shape.talkPackets -
                                                              kBefore / shape.talkPackets
                                                        : 0;
        const double silencesMs = shape.silenceMs * static_cast<double>(silences);
        EXPECT_NEAR(holeMs + silencesMs, counts.longestOutageMs, shape.jitterMs + 0.001);
        EXPECT_LE(counts.longestOutageMs, counts.maxGapMs);
      }
    }
  }
}

// A sender that begins anew with the same SSRC picks a new random sequence
// number and timestamp: that is a restart, nothing lost, whether it comes
// back at once or after a pause as long as an outage. Random values fit an
// outage's timestamps and arrivals so rarely that a thousand restarts of
// each kind give not one. (A new number within 3,000 ahead or 100 behind is
// the same run to the sequence check, as it always was.)
TEST(ProbeOutageTest, ARestartWithRandomNumbersStaysARestart) {
  std::mt19937_64 random(20240518);
  for (const Shape& shape : kShapes) {
    // Reordered, the new run's first two packets need not come in sequence.
    if (shape.jitterMs > 0) continue;
    for (const double pauseMs : {0.0, 1500.0, 15000.0}) {
      SCOPED_TRACE(std::string(shape.name) + ", back after " + std::to_string(pauseMs) + " ms");
      uint64_t restarts = 0;
      uint64_t misread = 0;
      const int kRuns = pauseMs == 1500.0 ? 1000 : 100;
      for (int run = 0; run < kRuns; ++run) {
        const uint16_t first = static_cast<uint16_t>(random());
        // Beyond what the sequence check takes for the same run.
        const uint16_t again = static_cast<uint16_t>(
            first + 399 + std::uniform_int_distribution<uint32_t>(3000, 65536 - 100)(random));
        ScriptedStream stream(shape, random());
        stream.send(400, first, static_cast<uint32_t>(random()), 1000 * kMs);
        stream.send(50, again, static_cast<uint32_t>(random()),
                    stream.endNs() + std::llround(pauseMs * kMs));
        const StreamCounts counts = countsOf(shape, stream.arrivals());
        restarts += counts.restarts;
        if (counts.restarts != 1 || counts.outages != 0 || counts.lost != 0 ||
            counts.received != 450) {
          ++misread;
        }
      }
      EXPECT_EQ(0u, misread);
      EXPECT_EQ(static_cast<uint64_t>(kRuns), restarts);
    }
  }
}

// 10,000 packets/s delayed by a seeded uniform 0-40 ms arrive up to about
// 400 behind the highest, four times what the sequence check takes for late:
// they were strays and restarts, 9,432 received of 30,000. The timestamps
// place them where their numbers say: late, with the loss and copies exact.
TEST(ProbeOutageTest, PacketsFarBehindUnderJitterAreLate) {
  const Shape shapes[] = {
      {"90 kHz", 90000, 10000, 1, 0, 0, 40},
      {"90 kHz video, 4 packets a frame", 90000, 10000, 4, 0, 0, 40},
      {"48 kHz audio", 48000, 10000, 1, 0, 0, 40},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    ScriptedStream stream(shape, 7);
    const uint64_t kSent = 30000;
    stream.send(kSent, 65000, 0x12345678u, 1000 * kMs);
    const std::vector<uint64_t> drops = {50, 51, 52, 1200, 7777, 20000, 29990};
    for (const uint64_t index : drops) stream.drop(index, 1);
    for (const uint64_t index : {10u, 500u, 15000u}) stream.duplicate(index);
    const std::vector<Sent> arrivals = stream.arrivals();
    const uint64_t late = lateArrivals(arrivals);
    ASSERT_GT(late, kSent / 4);
    const StreamCounts counts = countsOf(shape, arrivals);
    EXPECT_EQ(kSent - drops.size(), counts.received);
    EXPECT_EQ(kSent, counts.expected);
    EXPECT_EQ(drops.size(), counts.lost);
    EXPECT_EQ(3u, counts.duplicated);
    EXPECT_EQ(late, counts.reordered);
    EXPECT_EQ(0u, counts.restarts);
    EXPECT_EQ(0u, counts.strays);
    EXPECT_EQ(0u, counts.outages);
  }
}

}  // namespace
}  // namespace rtp_probe
