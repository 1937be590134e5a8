// SPDX-License-Identifier: Apache-2.0
#include "stats/source_probation.h"

namespace rtp_probe {
namespace {

constexpr size_t kSets = 256;
constexpr size_t kWays = 4;
constexpr uint16_t kInSequenceSpan = 16;

// SSRCs a sender counts up from land in different sets.
size_t setOf(uint32_t ssrc) {
  uint32_t h = ssrc;
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h % kSets;
}

}  // namespace

SourceProbation::SourceProbation() : mCandidates(kSets * kWays) {}

bool SourceProbation::offer(uint32_t ssrc, const HeldPacket& packet, ValidSource* valid) {
  ++mHeard;
  Candidate* candidate = placeOf(ssrc);
  if (candidate->count > 0 && candidate->ssrc == ssrc) {
    if (followsOneHeld(*candidate, packet.arrival.sequence)) {
      release(candidate, packet, valid);
      return true;
    }
  } else {
    // A new source in the place of the one heard from least recently.
    mDiscarded += candidate->count;
    mWaiting -= candidate->count;
    candidate->ssrc = ssrc;
    candidate->count = 0;
  }
  hold(candidate, packet);
  return false;
}

// Two packets in sequence: numbers a few apart, whichever came first, since
// on a path that reorders hundreds of packets two arrivals in a row are
// rarely one apart (there it took a median of a hundred packets, and over a
// thousand, with the first ones lost from the figures).
bool SourceProbation::followsOneHeld(const Candidate& candidate, uint16_t sequence) {
  for (size_t i = 0; i < candidate.count; ++i) {
    const uint16_t apart = static_cast<uint16_t>(sequence - candidate.packets[i].arrival.sequence);
    if (apart != 0 && (apart <= kInSequenceSpan || apart >= 65536 - kInSequenceSpan)) return true;
  }
  return false;
}

// The source's own place, else a free one of its set, else the one of its
// set heard from least recently.
SourceProbation::Candidate* SourceProbation::placeOf(uint32_t ssrc) {
  Candidate* set = &mCandidates[setOf(ssrc) * kWays];
  Candidate* free = nullptr;
  // Starts at a place of the set, never at none: a set always has one to give.
  Candidate* oldest = set;
  for (Candidate* candidate = set; candidate != set + kWays; ++candidate) {
    if (candidate->count == 0) {
      if (free == nullptr) free = candidate;
    } else if (candidate->ssrc == ssrc) {
      return candidate;
    } else if (oldest->count == 0 || candidate->lastHeard < oldest->lastHeard) {
      oldest = candidate;
    }
  }
  return free != nullptr ? free : oldest;
}

// Keeps the latest packets: the first ones of a source that keeps failing
// the test are the least likely to belong to its stream.
void SourceProbation::hold(Candidate* candidate, const HeldPacket& packet) {
  if (candidate->count == kHeldPerSource) {
    for (size_t i = 1; i < kHeldPerSource; ++i) candidate->packets[i - 1] = candidate->packets[i];
    --candidate->count;
    ++mDiscarded;
    --mWaiting;
  }
  candidate->packets[candidate->count++] = packet;
  candidate->lastHeard = mHeard;
  ++mWaiting;
}

void SourceProbation::release(Candidate* candidate, const HeldPacket& packet, ValidSource* valid) {
  valid->count = candidate->count;
  for (size_t i = 0; i < candidate->count; ++i) valid->packets[i] = candidate->packets[i];
  valid->packets[valid->count++] = packet;
  mWaiting -= candidate->count;
  candidate->count = 0;
}

}  // namespace rtp_probe
