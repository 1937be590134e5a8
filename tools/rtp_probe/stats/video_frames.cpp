// SPDX-License-Identifier: Apache-2.0
#include "stats/video_frames.h"

#include <algorithm>
#include <cmath>

namespace rtp_probe {
namespace {

// A frame size beyond any real one, so that the product with the frames
// vanished (fewer than 2^31) stays far within int64 whatever the timestamps
// say.
constexpr int64_t kMaxTypicalPackets = 1 << 20;
// Complete frames of one size, after which every frame is taken to be of it.
constexpr uint64_t kFramesForOneSize = 3;

}  // namespace

VideoFrames::VideoFrames(size_t window)
    : mWindow(static_cast<int64_t>(std::clamp<size_t>(window, 1, kMaxLossWindow))) {}

std::optional<uint64_t> VideoFrames::add(const FramePacket& packet) {
  const int64_t sequence = packet.extendedSequence;
  mHighest = mStarted ? std::max(mHighest, sequence) : sequence;
  mStarted = true;
  std::optional<size_t> at = openFrameFor(packet);
  if (!at) at = openNew(packet);
  if (!at) return std::nullopt;
  OpenFrame* frame = &open(*at);
  uint32_t& packets = mPacketCounts[slot(*at)];
  if (packets == 0 || sequence < frame->lowest) frame->lowest = sequence;
  if (packets == 0 || sequence > frame->highest) frame->highest = sequence;
  if (packets == 0 || packet.arrivalNs < frame->firstArrivalNs) {
    frame->firstArrivalNs = packet.arrivalNs;
  }
  if (packets == 0 || packet.arrivalNs > frame->lastArrivalNs) {
    frame->lastArrivalNs = packet.arrivalNs;
  }
  if (packet.marker && !frame->marked()) frame->marker = sequence;
  ++packets;
  const uint64_t index = frame->index;
  decideReady();
  return index;
}

// Newest first, where most packets belong. A packet past a frame's marker
// begins another frame, even with the same timestamp.
std::optional<size_t> VideoFrames::openFrameFor(const FramePacket& packet) const {
  for (size_t i = mOpenCount; i-- > 0;) {
    if (mTimestamps[slot(i)] != packet.rtpTimestamp) continue;
    const OpenFrame& frame = open(i);
    if (frame.marked() && packet.extendedSequence > frame.marker) continue;
    return i;
  }
  return std::nullopt;
}

// In order of their numbers, so that the oldest is decided first; nothing
// for a packet behind a frame decided already.
std::optional<size_t> VideoFrames::openNew(const FramePacket& packet) {
  const int64_t sequence = packet.extendedSequence;
  if (mBoundary.known && sequence <= mDecidedHighest) return std::nullopt;
  if (mOpenCount == kMaxOpenFrames) {
    decideOldest();
    if (sequence <= mDecidedHighest) return std::nullopt;
  }
  size_t at = mOpenCount;
  while (at > 0 && open(at - 1).lowest > sequence) --at;
  for (size_t i = mOpenCount; i > at; --i) {
    open(i) = open(i - 1);
    mTimestamps[slot(i)] = mTimestamps[slot(i - 1)];
    mPacketCounts[slot(i)] = mPacketCounts[slot(i - 1)];
  }
  ++mOpenCount;
  OpenFrame& frame = open(at);
  frame = OpenFrame();
  mTimestamps[slot(at)] = packet.rtpTimestamp;
  mPacketCounts[slot(at)] = 0;
  frame.index = mNextIndex++;
  return at;
}

// The oldest frame is decided early only when it follows a decided one with
// nothing missing between, and nothing of it is missing either.
void VideoFrames::decideReady() {
  while (mOpenCount > 0) {
    const Frame oldest = frame(0);
    const bool windowPassed = mHighest - oldest.highest > mWindow;
    const bool whole = mBoundary.known && vanishedBetween(oldest, mBoundary) == 0 &&
                       oldest.lowest == startOf(oldest, mBoundary) && complete(oldest, mBoundary);
    if (!windowPassed && !whole) return;
    decideOldest();
  }
}

void VideoFrames::decideOldest() {
  const Frame frame = this->frame(0);
  ++mReceived;
  if (frame.marked()) ++mMarked;
  if (!complete(frame, mBoundary)) ++mIncomplete;
  if (frame.packets > 1) ++mMultiPacket;
  mPackets += frame.packets;
  addSpan(frame, &mSpans);
  mDecidedHighest = mBoundary.known ? std::max(mDecidedHighest, frame.highest) : frame.highest;
  mBoundary = after(frame, mBoundary);
  mFirst = (mFirst + 1) % kMaxOpenFrames;
  --mOpenCount;
}

void VideoFrames::flush() {
  while (mOpenCount > 0) decideOldest();
  mBoundary = Boundary();
  mStarted = false;
}

// After a frame whose marker came, the next begins with the number after it.
// After one without, its tail runs to where a frame of the usual size would
// end (at least one, its marker). Frames that vanished between take as many
// numbers each: as many as the missing numbers hold while every complete
// frame has had one size, else as many as the timestamp says, as far as the
// missing numbers hold them (a sender whose timestamps follow its clock
// leaves a jump when it is late, and hides one when the frame before was).
// Whatever is missing beyond is the later frame's head.
int64_t VideoFrames::startOf(const Frame& frame, const Boundary& before) {
  if (!before.known) return frame.lowest;
  const int64_t typical = typicalPackets(before);
  int64_t end = before.end;
  if (!before.marked) {
    int64_t expectedEnd = before.end + 1;
    if (typical > 0) expectedEnd = std::max(expectedEnd, before.start + typical - 1);
    end = std::min(expectedEnd, frame.lowest - 1);
  }
  const int64_t size = std::max<int64_t>(typical, 1);
  const int64_t missing = std::max<int64_t>(frame.lowest - end - 1, 0);
  const bool oneSize = before.completeFrames >= kFramesForOneSize &&
                       before.smallestComplete == before.largestComplete;
  const int64_t vanished =
      oneSize ? missing / size : std::min(vanishedBetween(frame, before), missing / size);
  return std::min(end + 1 + vanished * size, frame.lowest);
}

// The mean size of the complete frames so far; 0 before the first.
int64_t VideoFrames::typicalPackets(const Boundary& before) {
  if (before.completeFrames == 0) return 0;
  const double mean =
      static_cast<double>(before.completePackets) / static_cast<double>(before.completeFrames);
  return std::min<int64_t>(std::llround(mean), kMaxTypicalPackets);
}

bool VideoFrames::complete(const Frame& frame, const Boundary& before) {
  if (!frame.marked() || frame.highest != frame.marker) return false;
  const int64_t start = startOf(frame, before);
  return frame.lowest == start && frame.packets == static_cast<uint64_t>(frame.marker - start + 1);
}

// The frames that came not at all between the one before and this one, by
// the timestamp: it went on by more than one and a half of the usual steps.
int64_t VideoFrames::vanishedBetween(const Frame& frame, const Boundary& before) {
  const int64_t usual = usualStep(before);
  if (!before.known || usual <= 0) return 0;
  const int64_t step = static_cast<int32_t>(frame.timestamp - before.timestamp);
  if (step <= usual + usual / 2) return 0;
  return std::llround(static_cast<double>(step) / static_cast<double>(usual)) - 1;
}

// The median of the last steps between adjacent frames, so that a frame sent
// late, or two sent at once, does not set it.
int64_t VideoFrames::usualStep(const Boundary& before) {
  if (before.stepCount == 0) return 0;
  std::array<int32_t, kSteps> steps = before.steps;
  const auto end = steps.begin() + static_cast<ptrdiff_t>(before.stepCount);
  const auto middle = steps.begin() + static_cast<ptrdiff_t>(before.stepCount / 2);
  std::nth_element(steps.begin(), middle, end);
  return *middle;
}

VideoFrames::Boundary VideoFrames::after(const Frame& frame, const Boundary& before) {
  // The steps and the complete frames' figures carry on; the rest is this frame's.
  Boundary boundary = before;
  boundary.known = true;
  boundary.marked = frame.marked();
  boundary.end = frame.marked() ? frame.marker : frame.highest;
  boundary.start = startOf(frame, before);
  boundary.timestamp = frame.timestamp;
  if (complete(frame, before)) {
    ++boundary.completeFrames;
    boundary.completePackets += frame.packets;
    const bool first = before.completeFrames == 0;
    boundary.smallestComplete =
        first ? frame.packets : std::min<uint64_t>(before.smallestComplete, frame.packets);
    boundary.largestComplete =
        first ? frame.packets : std::max<uint64_t>(before.largestComplete, frame.packets);
  }
  if (before.known && before.marked && frame.lowest == before.end + 1) {
    const auto step = static_cast<int32_t>(frame.timestamp - before.timestamp);
    if (step > 0) {
      boundary.steps[boundary.nextStep] = step;
      boundary.nextStep = (boundary.nextStep + 1) % kSteps;
      boundary.stepCount = std::min(boundary.stepCount + 1, kSteps);
    }
  }
  return boundary;
}

// The open frames' spans go into a copy of the histogram, so that the
// figures of a run that just ended hold every frame.
FrameFigures VideoFrames::figures() const {
  FrameFigures figures;
  figures.received = mReceived;
  figures.incomplete = mIncomplete;
  figures.marked = mMarked;
  figures.packets = mPackets;
  uint64_t multiPacket = mMultiPacket;
  Boundary boundary = mBoundary;
  for (size_t i = 0; i < mOpenCount; ++i) {
    const Frame frame = this->frame(i);
    ++figures.received;
    if (frame.marked()) ++figures.marked;
    if (!complete(frame, boundary)) ++figures.incomplete;
    if (frame.packets > 1) ++multiPacket;
    figures.packets += frame.packets;
    boundary = after(frame, boundary);
  }
  if (figures.received > 0) {
    figures.packetsMean =
        static_cast<double>(figures.packets) / static_cast<double>(figures.received);
  }
  if (mOpenCount == 0) {
    figures.spanMs = mSpans.summary();
  } else {
    LatencyHistogram spans = mSpans;
    for (size_t i = 0; i < mOpenCount; ++i) addSpan(open(i), &spans);
    figures.spanMs = spans.summary();
  }
  figures.framed = figures.received > 0 &&
                   (2 * figures.marked >= figures.received || 4 * multiPacket >= figures.received);
  return figures;
}

void VideoFrames::addSpan(const OpenFrame& frame, LatencyHistogram* spans) {
  int64_t spanNs = 0;
  if (!__builtin_sub_overflow(frame.lastArrivalNs, frame.firstArrivalNs, &spanNs)) {
    spans->add(spanNs);
  }
}

}  // namespace rtp_probe
