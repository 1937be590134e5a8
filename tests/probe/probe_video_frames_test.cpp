// SPDX-License-Identifier: Apache-2.0
// Video frames against hand-made streams: lost packets in every place a frame
// can lose one (its middle, head, marker, the marker with the next frame's
// head, a whole frame), reordering, audio whose marker begins a talkspurt,
// and the spans and indexes of frames, with a table of open frames that
// overflows.
#include "stats/video_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace rtp_probe {
namespace {

constexpr uint32_t kFrameStep = 3000;  // 30 frames/s at 90 kHz.
constexpr int64_t kMs = 1000000;

// Frames of the given sizes from sequence number 100 on, the marker on each
// frame's last packet; frame k leaves at k * 33 ms, its packets 1 ms apart.
// Packets whose offset from 100 is in `lost` are left out.
std::vector<FramePacket> frames(const std::vector<int>& sizes, const std::set<int>& lost = {}) {
  std::vector<FramePacket> packets;
  int offset = 0;
  for (size_t k = 0; k < sizes.size(); ++k) {
    for (int i = 0; i < sizes[k]; ++i, ++offset) {
      if (lost.count(offset) > 0) continue;
      FramePacket packet;
      packet.extendedSequence = 100 + offset;
      packet.rtpTimestamp = static_cast<uint32_t>(k) * kFrameStep;
      packet.marker = i + 1 == sizes[k];
      packet.arrivalNs = static_cast<int64_t>(k) * 33 * kMs + i * kMs;
      packets.push_back(packet);
    }
  }
  return packets;
}

// The packets in the order of the given offsets into `packets`.
std::vector<FramePacket> inOrder(const std::vector<FramePacket>& packets,
                                 const std::vector<size_t>& order) {
  std::vector<FramePacket> arranged;
  arranged.reserve(order.size());
  for (size_t i : order) arranged.push_back(packets[i]);
  return arranged;
}

// 50 packets of audio, each its own timestamp, the marker on the first only.
std::vector<FramePacket> talkspurt() {
  std::vector<FramePacket> packets;
  packets.reserve(50);
  for (int i = 0; i < 50; ++i) {
    packets.push_back({1000 + i, static_cast<uint32_t>(160 * i), i == 0, int64_t{i} * 20 * kMs});
  }
  return packets;
}

// `count` frames of `size` packets, the packets at the given places of each
// frame lost in every frame whose index `hit` says.
std::vector<FramePacket> cutFrames(int count, int size, const std::set<int>& places,
                                   bool (*hit)(int frame)) {
  std::set<int> lost;
  for (int k = 0; k < count; ++k) {
    if (!hit(k)) continue;
    for (int place : places) lost.insert(k * size + place);
  }
  return frames(std::vector<int>(static_cast<size_t>(count), size), lost);
}

FrameFigures figuresOf(const std::vector<FramePacket>& packets, bool flushed) {
  VideoFrames frames;
  for (const FramePacket& packet : packets) frames.add(packet);
  if (flushed) frames.flush();
  return frames.figures();
}

struct FrameCase {
  const char* name;
  std::vector<FramePacket> packets;
  uint64_t received;
  uint64_t incomplete;
  uint64_t marked;
  bool framed;
};

TEST(ProbeVideoFramesTest, CountsFramesAndTheirLosses) {
  const std::vector<int> five = {3, 3, 3, 3, 3};
  const FrameCase cases[] = {
      {"whole", frames(five), 5, 0, 5, true},
      {"a middle packet lost", frames(five, {4}), 5, 1, 5, true},
      {"a frame's first packet lost", frames(five, {3}), 5, 1, 5, true},
      // The missing number after a frame without its marker is its marker.
      {"a marker lost", frames(five, {2}), 5, 1, 4, true},
      {"a marker and the next frame's first lost", frames(five, {2, 3}), 5, 2, 4, true},
      // A frame runs on to the usual size: the next one is whole, or not.
      {"a frame's last two lost", frames(five, {4, 5}), 5, 1, 4, true},
      {"a run across two frames", frames(five, {4, 5, 6}), 5, 2, 4, true},
      // The timestamp jumps two steps: the frame after is whole.
      {"a whole frame lost", frames(five, {6, 7, 8}), 4, 0, 4, true},
      {"a frame lost with the next one's head", frames(five, {6, 7, 8, 9}), 4, 1, 4, true},
      {"reordered within and across frames",
       inOrder(frames(five), {0, 2, 1, 4, 3, 5, 7, 6, 9, 8, 11, 10, 12, 14, 13}), 5, 0, 5, true},
      {"the last frame's marker lost", frames(five, {14}), 5, 1, 4, true},
      {"single-packet frames", frames({1, 1, 1, 1}, {}), 4, 0, 4, true},
      {"audio with a talkspurt's marker", talkspurt(), 50, 49, 1, false},
      // A queue that drops the tails: the frames are told by their timestamps.
      {"the last three of all but four frames of ten cut",
       cutFrames(300, 10, {7, 8, 9}, [](int k) { return k >= 4; }), 300, 296, 4, true},
      {"the marker packets of 60% of the frames lost",
       cutFrames(150, 4, {3}, [](int k) { return k % 5 < 3; }), 150, 90, 60, true},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool flushed : {false, true}) {
      SCOPED_TRACE(flushed ? "flushed" : "frames still open");
      const FrameFigures figures = figuresOf(c.packets, flushed);
      EXPECT_EQ(c.received, figures.received);
      EXPECT_EQ(c.incomplete, figures.incomplete);
      EXPECT_EQ(c.marked, figures.marked);
      EXPECT_EQ(c.framed, figures.framed);
      EXPECT_EQ(c.packets.size(), figures.packets);
    }
  }
}

// Frames of one size through seeded single losses and bursts, some packets
// swapped with the next, timestamps off their frame's time: each frame's
// fate is known from what was dropped.
TEST(ProbeVideoFramesTest, ExactForFramesOfOneSizeOverSeededLoss) {
  constexpr int kFrameSize = 5;
  constexpr int kFrames = 2000;
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::bernoulli_distribution single(0.02);
    std::bernoulli_distribution burst(0.005);
    std::uniform_int_distribution<int> burstLength(2, 17);
    std::set<int> lost;
    // Three whole frames first: before them, nothing tells a frame's size.
    for (int offset = 3 * kFrameSize; offset < kFrames * kFrameSize; ++offset) {
      if (single(random)) lost.insert(offset);
      if (burst(random)) {
        for (int n = burstLength(random); n > 0; --n) lost.insert(offset++);
      }
    }
    uint64_t seen = 0;
    uint64_t incomplete = 0;
    for (int k = 0; k < kFrames; ++k) {
      int gone = 0;
      for (int i = 0; i < kFrameSize; ++i) gone += static_cast<int>(lost.count(k * kFrameSize + i));
      if (gone < kFrameSize) ++seen;
      if (gone > 0 && gone < kFrameSize) ++incomplete;
    }
    std::vector<FramePacket> packets = frames(std::vector<int>(kFrames, kFrameSize), lost);
    // Timestamps of a sender that takes them from its clock: a little off
    // the frame's time, and now and then a frame sent late by up to a frame
    // and a half, or two frames at once.
    std::vector<int32_t> offsets(kFrames);
    std::uniform_int_distribution<int32_t> near(-100, 100);
    std::bernoulli_distribution late(0.03);
    std::uniform_int_distribution<int32_t> lateness(1000, 4500);
    for (int32_t& offset : offsets) offset = late(random) ? lateness(random) : near(random);
    for (FramePacket& packet : packets) {
      const auto frame = static_cast<size_t>((packet.extendedSequence - 100) / kFrameSize);
      packet.rtpTimestamp += static_cast<uint32_t>(offsets[frame]);
    }
    std::bernoulli_distribution swap(0.05);
    for (size_t i = 0; i + 1 < packets.size(); ++i) {
      if (swap(random)) std::swap(packets[i], packets[i + 1]);
    }
    const FrameFigures figures = figuresOf(packets, true);
    EXPECT_EQ(seen, figures.received);
    EXPECT_EQ(incomplete, figures.incomplete);
  }
}

// A packet past a frame's marker begins a frame of its own, even with the
// frame's timestamp.
TEST(ProbeVideoFramesTest, APacketPastTheMarkerBeginsAnotherFrame) {
  std::vector<FramePacket> packets = frames({2, 2});
  packets.insert(packets.begin() + 2, FramePacket{102, 0, true, 2 * kMs});
  for (size_t i = 3; i < packets.size(); ++i) ++packets[i].extendedSequence;
  VideoFrames tracker;
  std::vector<uint64_t> indexes;
  indexes.reserve(packets.size());
  for (const FramePacket& packet : packets) indexes.push_back(tracker.add(packet).value());
  EXPECT_EQ((std::vector<uint64_t>{0, 0, 1, 2, 2}), indexes);
  tracker.flush();
  EXPECT_EQ(3u, tracker.figures().received);
  EXPECT_EQ(0u, tracker.figures().incomplete);
}

TEST(ProbeVideoFramesTest, SpansAndPacketsPerFrame) {
  // Frames of 4 packets 1 ms apart, the second packet of each arriving last,
  // 10 ms after the first: spans of 10 ms, 3 ms for the frame that lost it.
  std::vector<FramePacket> packets = frames(std::vector<int>(100, 4));
  for (size_t i = 1; i < packets.size(); i += 4) packets[i].arrivalNs += 9 * kMs;
  packets.erase(packets.begin() + 41);
  VideoFrames tracker;
  for (const FramePacket& packet : packets) tracker.add(packet);
  tracker.flush();
  const FrameFigures figures = tracker.figures();
  EXPECT_EQ(100u, figures.received);
  EXPECT_EQ(1u, figures.incomplete);
  EXPECT_DOUBLE_EQ(399.0 / 100, figures.packetsMean);
  ASSERT_TRUE(figures.spanMs.has_value());
  EXPECT_NEAR(10.0, figures.spanMs->p50Ms, 10.0 / 128);
  EXPECT_NEAR(10.0, figures.spanMs->p99Ms, 10.0 / 128);
  EXPECT_DOUBLE_EQ(10.0, figures.spanMs->maxMs);
}

// Frames whose markers never come stay open until the table is full or the
// window passes them: every one is counted, and a packet of a frame decided
// already starts no frame again.
TEST(ProbeVideoFramesTest, BoundedOpenFramesAndLatePackets) {
  std::vector<int> sizes(1000, 3);
  std::set<int> markers;
  for (int k = 0; k < 1000; ++k) markers.insert(3 * k + 2);
  VideoFrames tracker;
  uint64_t lastIndex = 0;
  for (const FramePacket& packet : frames(sizes, markers)) {
    const std::optional<uint64_t> index = tracker.add(packet);
    ASSERT_TRUE(index.has_value());
    lastIndex = *index;
  }
  EXPECT_EQ(999u, lastIndex);
  FramePacket late = frames(sizes).front();
  late.extendedSequence += 1;
  EXPECT_FALSE(tracker.add(late).has_value());
  tracker.flush();
  const FrameFigures figures = tracker.figures();
  EXPECT_EQ(1000u, figures.received);
  EXPECT_EQ(1000u, figures.incomplete);
  // Frames of more than one packet each: frames, whatever became of their markers.
  EXPECT_TRUE(figures.framed);
}

}  // namespace
}  // namespace rtp_probe
