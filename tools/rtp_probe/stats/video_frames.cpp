#include "stats/video_frames.h"

#include <algorithm>
#include <cmath>

namespace rtp_probe {
namespace {

// A frame size beyond any real one, so that the product with the frames
// vanished stays far within int64 whatever the timestamps say.
constexpr int64_t kMaxTypicalPackets = 1 << 20;

}  // namespace

VideoFrames::VideoFrames(size_t window)
    : mWindow(static_cast<int64_t>(std::clamp<size_t>(window, 1, kMaxLossWindow))) {}

std::optional<uint64_t> VideoFrames::add(const FramePacket& packet) {
  const int64_t sequence = packet.extendedSequence;
  mHighest = mStarted ? std::max(mHighest, sequence) : sequence;
  mStarted = true;
  OpenFrame* frame = openFrameFor(packet);
  if (frame == nullptr) frame = openNew(packet);
  if (frame == nullptr) return std::nullopt;
  if (frame->packets == 0 || sequence < frame->lowest) frame->lowest = sequence;
  if (frame->packets == 0 || sequence > frame->highest) frame->highest = sequence;
  if (frame->packets == 0 || packet.arrivalNs < frame->firstArrivalNs) {
    frame->firstArrivalNs = packet.arrivalNs;
  }
  if (frame->packets == 0 || packet.arrivalNs > frame->lastArrivalNs) {
    frame->lastArrivalNs = packet.arrivalNs;
  }
  if (packet.marker && !frame->marked) {
    frame->marked = true;
    frame->marker = sequence;
  }
  ++frame->packets;
  const uint64_t index = frame->index;
  decideReady();
  return index;
}

// Newest first, where most packets belong. A packet past a frame's marker
// begins another frame, even with the same timestamp.
VideoFrames::OpenFrame* VideoFrames::openFrameFor(const FramePacket& packet) {
  for (size_t i = mOpenCount; i-- > 0;) {
    OpenFrame& frame = mOpen[i];
    if (frame.timestamp != packet.rtpTimestamp) continue;
    if (frame.marked && packet.extendedSequence > frame.marker) continue;
    return &frame;
  }
  return nullptr;
}

// In order of their numbers, so that the oldest is decided first; nothing
// for a packet behind a frame decided already.
VideoFrames::OpenFrame* VideoFrames::openNew(const FramePacket& packet) {
  const int64_t sequence = packet.extendedSequence;
  if (mBoundary.known && sequence <= mDecidedHighest) return nullptr;
  if (mOpenCount == mOpen.size()) {
    decideOldest();
    if (sequence <= mDecidedHighest) return nullptr;
  }
  size_t at = mOpenCount;
  while (at > 0 && mOpen[at - 1].lowest > sequence) --at;
  std::move_backward(mOpen.begin() + static_cast<ptrdiff_t>(at),
                     mOpen.begin() + static_cast<ptrdiff_t>(mOpenCount),
                     mOpen.begin() + static_cast<ptrdiff_t>(mOpenCount + 1));
  ++mOpenCount;
  mOpen[at] = OpenFrame();
  mOpen[at].timestamp = packet.rtpTimestamp;
  mOpen[at].index = mNextIndex++;
  return &mOpen[at];
}

// The oldest frame is decided early only when it follows a decided one with
// nothing missing between, and nothing of it is missing either.
void VideoFrames::decideReady() {
  while (mOpenCount > 0) {
    const OpenFrame& oldest = mOpen[0];
    const bool windowPassed = mHighest - oldest.highest > mWindow;
    const bool whole = mBoundary.known && vanishedBetween(oldest, mBoundary) == 0 &&
                       oldest.lowest == startOf(oldest, mBoundary) && complete(oldest, mBoundary);
    if (!windowPassed && !whole) return;
    decideOldest();
  }
}

void VideoFrames::decideOldest() {
  const OpenFrame& frame = mOpen[0];
  ++mReceived;
  if (frame.marked) ++mMarked;
  if (!complete(frame, mBoundary)) ++mIncomplete;
  mPackets += frame.packets;
  int64_t spanNs = 0;
  if (!__builtin_sub_overflow(frame.lastArrivalNs, frame.firstArrivalNs, &spanNs)) {
    mSpans.add(spanNs);
  }
  mDecidedHighest = mBoundary.known ? std::max(mDecidedHighest, frame.highest) : frame.highest;
  mBoundary = after(frame, mBoundary);
  std::move(mOpen.begin() + 1, mOpen.begin() + static_cast<ptrdiff_t>(mOpenCount), mOpen.begin());
  --mOpenCount;
}

void VideoFrames::flush() {
  while (mOpenCount > 0) decideOldest();
  mBoundary = Boundary();
  mStarted = false;
}

// After a frame whose marker came, the next begins with the number after it;
// after one without, the first missing number is taken for its marker. When
// whole frames vanished between, the later frame lost its head only if more
// is missing than the vanished frames would have carried at the size of the
// complete frames so far.
int64_t VideoFrames::startOf(const OpenFrame& frame, const Boundary& before) {
  if (!before.known) return frame.lowest;
  const int64_t start = before.marked ? before.end + 1 : std::min(before.end + 2, frame.lowest);
  const int64_t vanished = vanishedBetween(frame, before);
  if (vanished == 0) return start;
  const int64_t typical =
      before.completeFrames > 0
          ? std::max<int64_t>(1, std::llround(static_cast<double>(before.completePackets) /
                                              static_cast<double>(before.completeFrames)))
          : 1;
  const int64_t missing = frame.lowest - start;
  return missing <= vanished * std::min(typical, kMaxTypicalPackets) ? frame.lowest : start;
}

bool VideoFrames::complete(const OpenFrame& frame, const Boundary& before) {
  if (!frame.marked || frame.highest != frame.marker) return false;
  const int64_t start = startOf(frame, before);
  return frame.lowest == start && frame.packets == static_cast<uint64_t>(frame.marker - start + 1);
}

// The frames that came not at all between the one before and this one, by
// the timestamp: it went on by more than one and a half of the usual steps.
int64_t VideoFrames::vanishedBetween(const OpenFrame& frame, const Boundary& before) {
  if (!before.known || before.timestampStep <= 0) return 0;
  const int64_t step = static_cast<int32_t>(frame.timestamp - before.timestamp);
  if (step <= before.timestampStep + before.timestampStep / 2) return 0;
  return std::llround(static_cast<double>(step) / static_cast<double>(before.timestampStep)) - 1;
}

VideoFrames::Boundary VideoFrames::after(const OpenFrame& frame, const Boundary& before) {
  Boundary boundary;
  boundary.known = true;
  boundary.marked = frame.marked;
  boundary.end = frame.marked ? frame.marker : frame.highest;
  boundary.timestamp = frame.timestamp;
  boundary.timestampStep = before.timestampStep;
  boundary.completeFrames = before.completeFrames;
  boundary.completePackets = before.completePackets;
  if (complete(frame, before)) {
    ++boundary.completeFrames;
    boundary.completePackets += frame.packets;
  }
  if (before.known && before.marked && frame.lowest == before.end + 1) {
    const int64_t step = static_cast<int32_t>(frame.timestamp - before.timestamp);
    if (step > 0) boundary.timestampStep = step;
  }
  return boundary;
}

FrameFigures VideoFrames::figures() const {
  FrameFigures figures;
  figures.received = mReceived;
  figures.incomplete = mIncomplete;
  figures.marked = mMarked;
  figures.packets = mPackets;
  Boundary boundary = mBoundary;
  for (size_t i = 0; i < mOpenCount; ++i) {
    const OpenFrame& frame = mOpen[i];
    ++figures.received;
    if (frame.marked) ++figures.marked;
    if (!complete(frame, boundary)) ++figures.incomplete;
    figures.packets += frame.packets;
    boundary = after(frame, boundary);
  }
  if (figures.received > 0) {
    figures.packetsMean =
        static_cast<double>(figures.packets) / static_cast<double>(figures.received);
  }
  figures.spanMs = mSpans.summary();
  figures.framed = figures.received > 0 && 2 * figures.marked >= figures.received;
  return figures;
}

}  // namespace rtp_probe
