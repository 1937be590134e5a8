// SPDX-License-Identifier: Apache-2.0
// An index from a 64-bit key (an SSRC, with or without its source) to the
// number of a slot its owner keeps elsewhere: open addressing with linear
// probing, at most half full, growing by doubling. A lookup touches one or
// two cache lines however many keys it holds, and nothing is allocated but
// when it grows, so the work per packet stays the same from one stream to
// a million. Erasing shifts the entries behind back, leaving no tombstones.
// Pure and not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_SLOT_INDEX_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_SLOT_INDEX_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtp_probe {

class SlotIndex {
 public:
  static constexpr uint32_t kNoSlot = UINT32_MAX;

  // Room for `expected` keys before the first growth.
  explicit SlotIndex(size_t expected = 16) { rebuild(capacityFor(expected)); }

  uint32_t find(uint64_t key) const {
    for (size_t at = home(key);; at = (at + 1) & mMask) {
      const Entry& entry = mEntries[at];
      if (entry.slot == kNoSlot) return kNoSlot;
      if (entry.key == key) return entry.slot;
    }
  }

  // REQUIRES: `key` is not in the index.
  void insert(uint64_t key, uint32_t slot) {
    if (2 * (mSize + 1) > mEntries.size()) rebuild(2 * mEntries.size());
    place(key, slot);
    ++mSize;
  }

  void erase(uint64_t key) {
    size_t at = home(key);
    while (mEntries[at].slot != kNoSlot && mEntries[at].key != key) at = (at + 1) & mMask;
    if (mEntries[at].slot == kNoSlot) return;
    // Moves back each entry that the hole would otherwise cut off from its home.
    for (size_t next = (at + 1) & mMask; mEntries[next].slot != kNoSlot;
         next = (next + 1) & mMask) {
      const size_t wanted = home(mEntries[next].key);
      const bool reachable = ((next - wanted) & mMask) >= ((next - at) & mMask);
      if (!reachable) continue;
      mEntries[at] = mEntries[next];
      at = next;
    }
    mEntries[at].slot = kNoSlot;
    --mSize;
  }

  size_t size() const { return mSize; }

 private:
  struct Entry {
    uint64_t key = 0;
    uint32_t slot = kNoSlot;
  };

  static size_t capacityFor(size_t expected) {
    size_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;
    return capacity;
  }

  // SSRCs a sender counts up from, and keys that differ only in their high
  // half, spread over the whole table.
  size_t home(uint64_t key) const {
    uint64_t h = key;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return static_cast<size_t>(h) & mMask;
  }

  void place(uint64_t key, uint32_t slot) {
    size_t at = home(key);
    while (mEntries[at].slot != kNoSlot) at = (at + 1) & mMask;
    mEntries[at] = Entry{key, slot};
  }

  void rebuild(size_t capacity) {
    std::vector<Entry> old(capacity);
    old.swap(mEntries);
    mMask = capacity - 1;
    for (const Entry& entry : old) {
      if (entry.slot != kNoSlot) place(entry.key, entry.slot);
    }
  }

  std::vector<Entry> mEntries;
  size_t mMask = 0;
  size_t mSize = 0;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_SLOT_INDEX_H
