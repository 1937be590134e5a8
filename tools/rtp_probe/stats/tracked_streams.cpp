// SPDX-License-Identifier: Apache-2.0
#include "stats/tracked_streams.h"

#include <algorithm>

namespace rtp_probe {

TrackedStreams::TrackedStreams(size_t maxStreams, const PlayoutDelays& delays)
    : mMaxStreams(std::clamp<size_t>(maxStreams, 1, SlotIndex::kNoSlot - 1)),
      mDelays(delays),
      mIndexBySsrc(std::min<size_t>(mMaxStreams, 64)) {
  mLinks.reserve(std::min<size_t>(mMaxStreams, 64));
}

TrackedStream* TrackedStreams::find(uint32_t ssrc) {
  return const_cast<TrackedStream*>(static_cast<const TrackedStreams*>(this)->find(ssrc));
}

const TrackedStream* TrackedStreams::find(uint32_t ssrc) const {
  if (mLastFound < mStreams.size() && mStreams[mLastFound].ssrc == ssrc) {
    return &mStreams[mLastFound];
  }
  const uint32_t found = mIndexBySsrc.find(ssrc);
  if (found == SlotIndex::kNoSlot) return nullptr;
  mLastFound = found;
  return &mStreams[found];
}

TrackedStream* TrackedStreams::admit(uint32_t ssrc, uint8_t payloadType, uint32_t clockRate,
                                     int64_t arrivalNs, uint32_t recentPackets) {
  size_t index = mStreams.size();
  if (index < mMaxStreams) {
    mStreams.push_back(
        TrackedStream{ssrc, payloadType, StreamStatistics(clockRate, mDelays), arrivalNs});
    mLinks.emplace_back();
  } else if (silentLongEnough(mOldest, arrivalNs) ||
             outweighedBy(mOldest, arrivalNs, recentPackets)) {
    index = mOldest;
    if (!silentLongEnough(index, arrivalNs)) ++mOutweighed;
    evict(index);
    mStreams[index] =
        TrackedStream{ssrc, payloadType, StreamStatistics(clockRate, mDelays), arrivalNs};
  } else {
    return nullptr;
  }
  mIndexBySsrc.insert(ssrc, static_cast<uint32_t>(index));
  linkNewest(index);
  mLastFound = index;
  return &mStreams[index];
}

void TrackedStreams::markInterval() {
  for (TrackedStream& stream : mStreams) stream.statistics.markInterval();
}

void TrackedStreams::heard(TrackedStream* stream, int64_t arrivalNs) {
  stream->lastArrivalNs = arrivalNs;
  stream->recent.add(arrivalNs);
  // The index of a stream in a deque is not its distance from the first, so
  // the index found last, or the index's own, names it.
  size_t index = mLastFound;
  if (index >= mStreams.size() || &mStreams[index] != stream)
    index = mIndexBySsrc.find(stream->ssrc);
  if (index == mNewest) return;
  unlink(index);
  linkNewest(index);
}

// Arrival times the clock could not have given count as no silence.
bool TrackedStreams::silentLongEnough(size_t index, int64_t arrivalNs) const {
  if (index == kNone) return false;
  int64_t silentNs = 0;
  if (__builtin_sub_overflow(arrivalNs, mStreams[index].lastArrivalNs, &silentNs)) return false;
  return silentNs > kEvictAfterSilenceNs;
}

bool TrackedStreams::outweighedBy(size_t index, int64_t arrivalNs, uint32_t recentPackets) const {
  if (index == kNone) return false;
  const uint64_t held = mStreams[index].recent.at(arrivalNs);
  return recentPackets > kEarnFactor * held + kEarnMargin;
}

void TrackedStreams::evict(size_t index) {
  addStreamCounts(mStreams[index].statistics.counts(), &mEvictedCounts);
  const LatenessFigures lateness = mStreams[index].statistics.quality().lateness;
  for (size_t i = 0; i < lateness.delays.count; ++i) mEvictedLate[i] += lateness.late[i];
  ++mEvicted;
  mIndexBySsrc.erase(mStreams[index].ssrc);
  unlink(index);
}

void TrackedStreams::unlink(size_t index) {
  Links& links = mLinks[index];
  if (links.newer != kNone) mLinks[links.newer].older = links.older;
  if (links.older != kNone) mLinks[links.older].newer = links.newer;
  if (mNewest == index) mNewest = links.older;
  if (mOldest == index) mOldest = links.newer;
  links = Links();
}

void TrackedStreams::linkNewest(size_t index) {
  mLinks[index].older = static_cast<uint32_t>(mNewest);
  if (mNewest != kNone) mLinks[mNewest].newer = static_cast<uint32_t>(index);
  mNewest = index;
  if (mOldest == kNone) mOldest = index;
}

void addStreamCounts(const StreamCounts& counts, StreamCounts* total) {
  total->received += counts.received;
  total->expected += counts.expected;
  total->lost += counts.lost;
  total->duplicated += counts.duplicated;
  total->reordered += counts.reordered;
  total->strays += counts.strays;
  total->restarts += counts.restarts;
  total->outages += counts.outages;
  total->longestOutageMs = std::max(total->longestOutageMs, counts.longestOutageMs);
  total->jitterMs = std::max(total->jitterMs, counts.jitterMs);
}

}  // namespace rtp_probe
