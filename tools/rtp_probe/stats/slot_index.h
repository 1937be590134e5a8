// SPDX-License-Identifier: Apache-2.0
// An index from a key (an SSRC, 32 bits, or an SSRC with a hash of its
// source, 64) to the number of a slot its owner keeps elsewhere: open addressing with linear
// probing, at most three quarters full, growing by doubling. A lookup touches one or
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

template <typename Key>
class SlotIndexOf {
 public:
  static constexpr uint32_t kNoSlot = UINT32_MAX;

  // Room for `expected` keys before the first growth.
  explicit SlotIndexOf(size_t expected = 16) { rebuild(capacityFor(expected)); }

  uint32_t find(Key key) const {
    for (size_t at = home(key);; at = (at + 1) & mMask) {
      const Entry& entry = mEntries[at];
      if (entry.slot == kNoSlot) return kNoSlot;
      if (entry.key == key) return entry.slot;
    }
  }

  // REQUIRES: `key` is not in the index.
  void insert(Key key, uint32_t slot) {
    if (4 * (mSize + 1) > 3 * mEntries.size()) rebuild(2 * mEntries.size());
    place(key, slot);
    ++mSize;
  }

  void erase(Key key) {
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
    Key key = 0;
    uint32_t slot = kNoSlot;
  };

  static size_t capacityFor(size_t expected) {
    size_t capacity = 16;
    while (3 * capacity < 4 * expected) capacity *= 2;
    return capacity;
  }

  // SSRCs a sender counts up from, and keys that differ only in their high
  // half, spread over the whole table.
  size_t home(Key key) const {
    uint64_t h = key;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return static_cast<size_t>(h) & mMask;
  }

  void place(Key key, uint32_t slot) {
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

// Tracked streams by SSRC: 8 bytes an entry.
using SlotIndex = SlotIndexOf<uint32_t>;
// Untracked sources by SSRC and source.
using SourceSlotIndex = SlotIndexOf<uint64_t>;

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_SLOT_INDEX_H
