// SPDX-License-Identifier: Apache-2.0
// A small reference-counted record of named integers and strings, as the
// platform's media code attaches to buffers (ABuffer::meta()) to carry facts
// about their data. Each name holds one value of one type: setting a name
// again replaces its value and its type, and a find of another type does not
// see it.
// Not synchronised: one thread at a time works on a message.
#ifndef QUORIN_PLATFORM_AMESSAGE_H
#define QUORIN_PLATFORM_AMESSAGE_H

#include <quorin/platform_export.h>
#include <utils/RefBase.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace android {

class QUORIN_PLATFORM_API AMessage : public RefBase {
 public:
  AMessage();

  // REQUIRES: name is a NUL-terminated string (and, for the finds, value is
  // not null).
  void setInt32(const char* name, int32_t value);
  void setInt64(const char* name, int64_t value);
  // True with *value set when `name` holds a value of that type; otherwise
  // false and *value untouched.
  bool findInt32(const char* name, int32_t* value) const;
  bool findInt64(const char* name, int64_t* value) const;
  // A copy of `value`, which may hold any bytes, NUL among them.
  void setString(const char* name, const std::string& value);
  bool findString(const char* name, std::string* value) const;

  // Removes every entry. The storage stays, so refilling a cleared message
  // with the same names (and strings no longer than before) allocates
  // nothing.
  void clear() { mCount = 0; }
  size_t countEntries() const { return mCount; }

 protected:
  ~AMessage() override;

 private:
  enum class Type { kInt32, kInt64, kString };
  struct Item {
    std::string name;
    Type type;
    int64_t value;
    std::string text;  // kString's value; kept with its storage otherwise
  };

  // Index of the item named `name` in [from, to), or `to`.
  size_t indexOf(const char* name, size_t from, size_t to) const;
  // The entry named `name`, made one if it is none yet, holding `type`.
  Item& setItem(const char* name, Type type);
  // The entry named `name` if it holds `type`, else null.
  const Item* findItem(const char* name, Type type) const;

  // The first mCount items are the entries; the rest, with their names, are
  // kept for reuse. There are never more items than entries at one time.
  std::vector<Item> mItems;
  size_t mCount;
};

}  // namespace android

#endif  // QUORIN_PLATFORM_AMESSAGE_H
