// SPDX-License-Identifier: Apache-2.0
// A value a stream holds only from the first time it needs it, on the heap,
// and copies whole with its owner: what most streams never need (a table of
// holes where nothing is lost) costs them a pointer. Pure and not
// synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_ON_NEED_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_ON_NEED_H

#include <memory>

namespace rtp_probe {

template <typename T>
class OnNeed {
 public:
  OnNeed() = default;
  OnNeed(const OnNeed& other)
      : mValue(other.mValue ? std::make_unique<T>(*other.mValue) : nullptr) {}
  OnNeed& operator=(const OnNeed& other) {
    if (this == &other) return *this;
    if (!other.mValue) {
      mValue.reset();
    } else if (mValue) {
      *mValue = *other.mValue;
    } else {
      mValue = std::make_unique<T>(*other.mValue);
    }
    return *this;
  }
  OnNeed(OnNeed&&) noexcept = default;
  OnNeed& operator=(OnNeed&&) noexcept = default;
  ~OnNeed() = default;

  // The value, value-initialised the first time.
  T& need() {
    if (!mValue) mValue = std::make_unique<T>();
    return *mValue;
  }
  // Nothing until need().
  T* held() { return mValue.get(); }
  const T* held() const { return mValue.get(); }

 private:
  std::unique_ptr<T> mValue;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_ON_NEED_H
