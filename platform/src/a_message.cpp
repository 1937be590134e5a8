// SPDX-License-Identifier: Apache-2.0
#include <media/stagefright/foundation/AMessage.h>

#include <cstring>
#include <utility>

namespace android {

AMessage::AMessage() : mCount(0) {}

AMessage::~AMessage() = default;

size_t AMessage::indexOf(const char* name, size_t from, size_t to) const {
  for (size_t i = from; i < to; ++i) {
    if (strcmp(mItems[i].name.c_str(), name) == 0) return i;
  }
  return to;
}

// No two items, entries or kept ones, share a name. A message refilled after
// clear() finds its names among the kept items (most often the next one, when
// it is refilled in the same order), so that they need no copy.
AMessage::Item& AMessage::setItem(const char* name, Type type) {
  size_t index = mCount;
  const bool nextKept = mCount < mItems.size() && strcmp(mItems[mCount].name.c_str(), name) == 0;
  if (!nextKept) index = indexOf(name, 0, mCount);
  if (index == mCount) {
    const size_t kept = nextKept ? mCount : indexOf(name, mCount, mItems.size());
    if (kept == mItems.size()) {
      if (mCount == mItems.size()) mItems.emplace_back();
      mItems[mCount].name.assign(name);
    } else if (kept != mCount) {
      std::swap(mItems[kept], mItems[mCount]);
    }
    ++mCount;
  }
  mItems[index].type = type;
  return mItems[index];
}

const AMessage::Item* AMessage::findItem(const char* name, Type type) const {
  const size_t index = indexOf(name, 0, mCount);
  if (index == mCount || mItems[index].type != type) return nullptr;
  return &mItems[index];
}

void AMessage::setInt32(const char* name, int32_t value) {
  setItem(name, Type::kInt32).value = value;
}

void AMessage::setInt64(const char* name, int64_t value) {
  setItem(name, Type::kInt64).value = value;
}

void AMessage::setString(const char* name, const std::string& value) {
  setItem(name, Type::kString).text.assign(value);
}

bool AMessage::findInt32(const char* name, int32_t* value) const {
  const Item* item = findItem(name, Type::kInt32);
  if (item == nullptr) return false;
  *value = static_cast<int32_t>(item->value);
  return true;
}

bool AMessage::findInt64(const char* name, int64_t* value) const {
  const Item* item = findItem(name, Type::kInt64);
  if (item == nullptr) return false;
  *value = item->value;
  return true;
}

bool AMessage::findString(const char* name, std::string* value) const {
  const Item* item = findItem(name, Type::kString);
  if (item == nullptr) return false;
  value->assign(item->text);
  return true;
}

}  // namespace android
