#include <media/stagefright/foundation/AMessage.h>

namespace android {

AMessage::AMessage() : mCount(0) {}

AMessage::~AMessage() = default;

const AMessage::Item* AMessage::findItem(const char* name) const {
  for (size_t i = 0; i < mCount; ++i) {
    if (mItems[i].name == name) return &mItems[i];
  }
  return nullptr;
}

void AMessage::setItem(const char* name, Type type, int64_t value) {
  Item* item = const_cast<Item*>(findItem(name));
  if (item == nullptr) {
    if (mCount == mItems.size()) mItems.emplace_back();
    item = &mItems[mCount++];
    item->name.assign(name);
  }
  item->type = type;
  item->value = value;
}

void AMessage::setInt32(const char* name, int32_t value) { setItem(name, Type::kInt32, value); }

void AMessage::setInt64(const char* name, int64_t value) { setItem(name, Type::kInt64, value); }

bool AMessage::findInt32(const char* name, int32_t* value) const {
  const Item* item = findItem(name);
  if (item == nullptr || item->type != Type::kInt32) return false;
  *value = static_cast<int32_t>(item->value);
  return true;
}

bool AMessage::findInt64(const char* name, int64_t* value) const {
  const Item* item = findItem(name);
  if (item == nullptr || item->type != Type::kInt64) return false;
  *value = item->value;
  return true;
}

void AMessage::clear() { mCount = 0; }

}  // namespace android
