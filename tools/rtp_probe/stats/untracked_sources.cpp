// SPDX-License-Identifier: Apache-2.0
#include "stats/untracked_sources.h"

#include <algorithm>
#include <cmath>

namespace rtp_probe {
namespace {

constexpr size_t kMinCapacity = 64;
// Victims a new source is weighed against when the table is full.
constexpr size_t kSampled = 8;
constexpr uint16_t kInSequenceSpan = 16;
// How far from the highest number of its run a packet may lie and still
// belong to it, as the sequence check of RTP receivers takes a run.
constexpr uint16_t kRunAhead = 3000;
constexpr uint16_t kRunBehind = 3000;

bool inSequence(uint16_t a, uint16_t b) {
  const uint16_t apart = static_cast<uint16_t>(a - b);
  return apart != 0 && (apart <= kInSequenceSpan || apart >= 65536 - kInSequenceSpan);
}

uint64_t mix(uint64_t h) {
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 31;
  return h;
}

}  // namespace

EarlierPackets UntrackedSource::earlier() const {
  EarlierPackets earlier;
  earlier.lowest = lowest;
  earlier.highest = highest;
  earlier.extended = latestExtended;
  earlier.received = packets - 1;
  earlier.bytes = bytesBeforeLatest;
  for (size_t i = 0; i < heldCount(); ++i) earlier.bytes += held[i].arrival.bytes;
  return earlier;
}

void DistinctEstimate::add(uint64_t hash) {
  const size_t index = static_cast<size_t>(hash >> (64 - kRegisterBits));
  // The bit below the ones left keeps the rank within the register's range.
  const uint64_t rest = (hash << kRegisterBits) | (uint64_t{1} << (kRegisterBits - 1));
  const uint8_t rank = static_cast<uint8_t>(__builtin_clzll(rest) + 1);
  mRegisters[index] = std::max(mRegisters[index], rank);
}

uint64_t DistinctEstimate::estimate() const {
  const double m = static_cast<double>(mRegisters.size());
  double sum = 0;
  size_t zeros = 0;
  for (const uint8_t rank : mRegisters) {
    sum += std::ldexp(1.0, -rank);
    if (rank == 0) ++zeros;
  }
  double estimate = 0.7213 / (1 + 1.079 / m) * m * m / sum;
  // Few values: counting the empty registers is the better estimate.
  if (estimate <= 2.5 * m && zeros > 0) estimate = m * std::log(m / static_cast<double>(zeros));
  return static_cast<uint64_t>(std::llround(estimate));
}

UntrackedSources::UntrackedSources(size_t capacity)
    : mCapacity(std::max(capacity, kMinCapacity)), mIndex(256) {}

uint64_t UntrackedSources::keyOf(uint32_t ssrc, const FrameAddress* address) {
  if (address == nullptr) return ssrc;
  uint64_t h = static_cast<uint64_t>(address->version) << 16 | address->port;
  for (size_t i = 0; i < sizeof(address->address); i += 8) {
    uint64_t word = 0;
    for (size_t j = 0; j < 8; ++j) word = word << 8 | address->address[i + j];
    h = mix(h ^ word);
  }
  return (h << 32) | ssrc;
}

uint64_t UntrackedSources::hashOf(uint64_t key) { return mix(key + 0x9E3779B97F4A7C15ull); }

UntrackedSource* UntrackedSources::offer(uint32_t ssrc, const FrameAddress* address,
                                         const FrameAddress* destination,
                                         const HeldPacket& packet) {
  const uint64_t key = keyOf(ssrc, address);
  const uint32_t slot = mIndex.find(key);
  UntrackedSource* source = nullptr;
  if (slot == SourceSlotIndex::kNoSlot) {
    source = placeFor(key);
    source->ssrc = ssrc;
    source->hasAddress = address != nullptr;
    if (address != nullptr) source->address = *address;
    source->hasDestination = destination != nullptr;
    if (destination != nullptr) source->destination = *destination;
    beginRun(source, packet);
  } else {
    source = &mSources[slot];
    if (source->weight < UINT32_MAX) ++source->weight;
    addToRun(source, packet);
  }
  source->recent.add(packet.arrival.arrivalNs);
  return source;
}

// A free place, else the lightest of a few sampled: a source that sent two
// packets is soon taken over, one that sends on is not.
UntrackedSource* UntrackedSources::placeFor(uint64_t key) {
  uint32_t slot = 0;
  uint32_t inherited = 0;
  if (!mFree.empty()) {
    slot = mFree.back();
    mFree.pop_back();
  } else if (mSources.size() < mCapacity) {
    slot = static_cast<uint32_t>(mSources.size());
    mSources.emplace_back();
    mKeys.push_back(0);
  } else {
    for (size_t i = 0; i < kSampled; ++i) {
      mRandom ^= mRandom << 13;
      mRandom ^= mRandom >> 7;
      mRandom ^= mRandom << 17;
      const uint32_t candidate = static_cast<uint32_t>(mRandom % mSources.size());
      if (i == 0 || mSources[candidate].weight < mSources[slot].weight) slot = candidate;
    }
    inherited = mSources[slot].weight;
    discard(&mSources[slot]);
    mIndex.erase(mKeys[slot]);
  }
  mSources[slot] = UntrackedSource();
  mSources[slot].weight = inherited < UINT32_MAX ? inherited + 1 : inherited;
  mKeys[slot] = key;
  mIndex.insert(key, slot);
  return &mSources[slot];
}

void UntrackedSources::release(UntrackedSource* source) {
  const uint32_t slot = static_cast<uint32_t>(source - mSources.data());
  mWaiting -= source->packets;
  source->packets = 0;
  mIndex.erase(mKeys[slot]);
  mFree.push_back(slot);
  // Every source of a burst became a stream (a capture's first round of a
  // trunk's calls): the room they took goes back before the streams' reports
  // need it.
  if (mFree.size() == mSources.size() && mSources.size() > kMinCapacity) {
    std::vector<UntrackedSource>().swap(mSources);
    std::vector<uint64_t>().swap(mKeys);
    std::vector<uint32_t>().swap(mFree);
    mIndex = SourceSlotIndex(256);
  }
}

void UntrackedSources::discard(UntrackedSource* source) {
  if (source->packets == 0) return;
  mDiscarded += source->packets;
  mWaiting -= source->packets;
  source->packets = 0;
  mDiscardedSources.add(hashOf(mKeys[static_cast<size_t>(source - mSources.data())]));
}

void UntrackedSources::beginRun(UntrackedSource* source, const HeldPacket& packet) {
  source->valid = false;
  source->packets = 1;
  source->held[0] = packet;
  source->lowest = packet.arrival.sequence;
  source->highest = packet.arrival.sequence;
  source->latestExtended = packet.arrival.sequence;
  source->bytesBeforeLatest = 0;
  ++mWaiting;
}

// A packet too far from the run's highest begins a run anew: its source may
// be valid, the old run's packets not of the stream it will be.
void UntrackedSources::addToRun(UntrackedSource* source, const HeldPacket& packet) {
  const uint16_t sequence = packet.arrival.sequence;
  const uint16_t ahead = static_cast<uint16_t>(sequence - static_cast<uint16_t>(source->highest));
  int64_t extended = 0;
  if (ahead <= kRunAhead) {
    extended = source->highest + ahead;
  } else if (65536 - ahead < kRunBehind) {
    extended = source->highest - (65536 - ahead);
  } else {
    discard(source);
    beginRun(source, packet);
    return;
  }
  if (!source->valid) {
    for (size_t i = 0; i < source->heldCount() && !source->valid; ++i) {
      source->valid = inSequence(sequence, source->held[i].arrival.sequence);
    }
    if (!source->allHeld()) {
      source->valid = source->valid || inSequence(sequence, source->latest.arrival.sequence);
    }
  }
  if (source->packets < kHeldPerSource) {
    source->held[source->packets] = packet;
  } else {
    if (!source->allHeld()) source->bytesBeforeLatest += source->latest.arrival.bytes;
    source->latest = packet;
    source->latestExtended = extended;
  }
  ++source->packets;
  ++mWaiting;
  source->lowest = std::min(source->lowest, extended);
  source->highest = std::max(source->highest, extended);
}

uint64_t UntrackedSources::sourcesEstimate() const {
  DistinctEstimate all = mDiscardedSources;
  for (size_t slot = 0; slot < mSources.size(); ++slot) {
    if (mSources[slot].packets > 0) all.add(hashOf(mKeys[slot]));
  }
  return all.estimate();
}

}  // namespace rtp_probe
