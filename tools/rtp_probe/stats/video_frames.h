// SPDX-License-Identifier: Apache-2.0
// The frames of a video stream: the packets that share an RTP timestamp form
// a frame (a new timestamp starts one), and the packet with the marker bit
// confirms its end. A frame is incomplete
// when a packet of it was lost, its marker packet included. Only a frame of
// which some packet came is counted; one lost whole leaves no trace but the
// jump of the timestamp.
//
// The numbers missing between two frames do not say whose they were. An
// earlier frame whose marker did not come is taken to run on to the size of
// the complete frames so far (at least one packet more, its marker); frames
// that vanished whole between the two take as many numbers each, counted by
// the missing numbers while all complete frames have had one size, else by
// the timestamp's jump; what is missing beyond is the later frame's head.
// Exact for frames of one size, even from a sender whose timestamps follow
// its clock.
//
// Packets may come out of order or twice (give each once): a frame stays open
// until it is complete after a decided one, its numbers fall out of the
// reorder window, or more frames are open than the fixed table holds; frames
// are decided oldest first. Memory is fixed. Pure and not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_VIDEO_FRAMES_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_VIDEO_FRAMES_H

#include "stats/latency.h"
#include "stats/loss_patterns.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace rtp_probe {

constexpr size_t kMaxOpenFrames = 32;

struct FramePacket {
  int64_t extendedSequence = 0;
  uint32_t rtpTimestamp = 0;
  bool marker = false;
  int64_t arrivalNs = 0;
};

struct FrameFigures {
  uint64_t received = 0;    // Frames seen, complete or not.
  uint64_t incomplete = 0;  // A packet of it lost, or its marker packet.
  uint64_t marked = 0;      // Frames whose marker packet came.
  uint64_t packets = 0;     // Of the frames seen.
  double packetsMean = 0;
  // From the first to the last packet's arrival.
  std::optional<LatencySummary> spanMs;
  // Frames of video, not the packets of audio whose marker begins a
  // talkspurt: at least a quarter of the frames came in more than one packet
  // (whatever became of their markers), or markers end at least half.
  bool framed = false;
};

class VideoFrames {
 public:
  // REQUIRES: 1 <= window <= kMaxLossWindow (packets).
  explicit VideoFrames(size_t window = kMaxLossWindow);

  // One distinct packet. Returns the index of its frame among the stream's
  // frames in the order they were first seen; nothing for a packet of a
  // frame decided already.
  std::optional<uint64_t> add(const FramePacket& packet);
  // Decides every open frame: the stream ended or its sender began anew.
  void flush();

  // The decided frames and, as flush() would judge them, the open ones.
  FrameFigures figures() const;

 private:
  // 48 bytes, times the 32 a stream holds (its timestamp and its count of
  // packets are kept beside it, slot by slot): the marker's number says
  // whether the frame is marked, and a frame's packets lie within the window.
  struct OpenFrame {
    static constexpr int64_t kUnmarked = std::numeric_limits<int64_t>::min();
    bool marked() const { return marker != kUnmarked; }

    uint64_t index = 0;
    int64_t lowest = 0;  // Extended sequence numbers.
    int64_t highest = 0;
    int64_t marker = kUnmarked;
    int64_t firstArrivalNs = 0;
    int64_t lastArrivalNs = 0;
  };
  // An open frame with what is kept beside it, as the judgements read it.
  struct Frame : OpenFrame {
    uint32_t timestamp = 0;
    uint32_t packets = 0;
  };
  static constexpr size_t kSteps = 5;

  // Where the frame decided last ended, which places the next one's start.
  struct Boundary {
    bool known = false;
    bool marked = false;
    int64_t start = 0;  // Its first number, as judged.
    int64_t end = 0;    // Its marker's number, or its highest without one.
    uint32_t timestamp = 0;
    // The timestamp's steps between the last adjacent frames.
    std::array<int32_t, kSteps> steps{};
    size_t stepCount = 0;
    size_t nextStep = 0;
    uint64_t completeFrames = 0;
    uint64_t completePackets = 0;  // Of the complete frames.
    uint64_t smallestComplete = 0;
    uint64_t largestComplete = 0;
  };

  // The place of a packet's frame among the open ones.
  std::optional<size_t> openFrameFor(const FramePacket& packet) const;
  std::optional<size_t> openNew(const FramePacket& packet);
  void decideReady();
  void decideOldest();
  static int64_t startOf(const Frame& frame, const Boundary& before);
  static int64_t typicalPackets(const Boundary& before);
  static bool complete(const Frame& frame, const Boundary& before);
  static Boundary after(const Frame& frame, const Boundary& before);
  static void addSpan(const OpenFrame& frame, LatencyHistogram* spans);
  static int64_t vanishedBetween(const Frame& frame, const Boundary& before);
  static int64_t usualStep(const Boundary& before);

  int64_t mWindow;
  // The open frames in order of their lowest numbers: the i-th. A ring, so
  // that deciding the oldest, which a stream of one packet a frame does
  // with every packet, moves none of the others.
  size_t slot(size_t i) const { return (mFirst + i) % kMaxOpenFrames; }
  OpenFrame& open(size_t i) { return mOpen[slot(i)]; }
  const OpenFrame& open(size_t i) const { return mOpen[slot(i)]; }
  Frame frame(size_t i) const {
    return Frame{{open(i)}, mTimestamps[slot(i)], mPacketCounts[slot(i)]};
  }

  std::array<OpenFrame, kMaxOpenFrames> mOpen{};
  // Each open frame's timestamp, slot by slot, apart from the frames as it
  // is all that finding a packet's frame reads: a few cache lines where the frames are
  // many, which matters when thousands of streams take turns.
  std::array<uint32_t, kMaxOpenFrames> mTimestamps{};
  // Each open frame's packets, slot by slot: beside the frames rather than
  // in them, where they would leave a frame 56 bytes.
  std::array<uint32_t, kMaxOpenFrames> mPacketCounts{};
  size_t mFirst = 0;  // The slot of the oldest open frame.
  size_t mOpenCount = 0;
  bool mStarted = false;
  int64_t mHighest = 0;         // Of every packet added.
  int64_t mDecidedHighest = 0;  // Of the packets of decided frames.
  uint64_t mNextIndex = 0;
  Boundary mBoundary;

  uint64_t mReceived = 0;
  uint64_t mIncomplete = 0;
  uint64_t mMarked = 0;
  uint64_t mPackets = 0;
  uint64_t mMultiPacket = 0;  // Frames of which more than one packet came.
  LatencyHistogram mSpans;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_VIDEO_FRAMES_H
