// SPDX-License-Identifier: Apache-2.0
#include "stats/playout_lateness.h"

#include <algorithm>
#include <limits>

namespace rtp_probe {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerMs = 1000000;

int64_t floorDivide(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return value % divisor < 0 ? quotient - 1 : quotient;
}

// Timestamp units as nanoseconds, without overflow: nothing for a time
// beyond what int64 holds.
std::optional<int64_t> unitsToNs(int64_t units, uint32_t clockRate) {
  const int64_t rate = clockRate;
  int64_t seconds = 0;
  int64_t ns = 0;
  if (__builtin_mul_overflow(units / rate, kNsPerSecond, &seconds)) return std::nullopt;
  if (__builtin_add_overflow(seconds, units % rate * kNsPerSecond / rate, &ns)) {
    return std::nullopt;
  }
  return ns;
}

}  // namespace

size_t PlayoutLateness::slotOf(int64_t bucketIndex) {
  const int64_t slots = static_cast<int64_t>(kBuckets + 1);
  const int64_t slot = bucketIndex % slots;
  return static_cast<size_t>(slot < 0 ? slot + slots : slot);
}

PlayoutLateness::PlayoutLateness(uint32_t clockRate, const PlayoutDelays& delays)
    : mClockRate(clockRate > 0 ? clockRate : 1) {
  mFigures.delays = delays;
  mFigures.delays.count = std::min(delays.count, kMaxPlayoutDelays);
}

std::optional<int64_t> PlayoutLateness::add(uint32_t rtpTimestamp, int64_t arrivalNs) {
  const std::optional<int64_t> transitNs = transitOf(rtpTimestamp, arrivalNs);
  if (!transitNs) return std::nullopt;
  const int64_t lowestNs = lowestWith(*transitNs, arrivalNs);
  int64_t aboveNs = 0;
  if (__builtin_sub_overflow(*transitNs, lowestNs, &aboveNs)) {
    aboveNs = std::numeric_limits<int64_t>::max();
  }
  ++mFigures.packets;
  for (size_t i = 0; i < mFigures.delays.count; ++i) {
    if (aboveNs > static_cast<int64_t>(mFigures.delays.ms[i]) * kNsPerMs) ++mFigures.late[i];
  }
  return aboveNs;
}

// From the first packet's: both clocks begin at zero there. The timestamp
// difference to the packet before is taken as a signed 32-bit number, so
// that the wrap and a late packet are small steps.
std::optional<int64_t> PlayoutLateness::transitOf(uint32_t rtpTimestamp, int64_t arrivalNs) {
  if (!mStarted) {
    mStarted = true;
    mLastTimestamp = rtpTimestamp;
    mTimestampUnits = 0;
    mFirstArrivalNs = arrivalNs;
  } else {
    const int32_t step = static_cast<int32_t>(rtpTimestamp - mLastTimestamp);
    if (__builtin_add_overflow(mTimestampUnits, step, &mTimestampUnits)) {
      restart();
      return transitOf(rtpTimestamp, arrivalNs);
    }
    mLastTimestamp = rtpTimestamp;
  }
  const std::optional<int64_t> mediaNs = unitsToNs(mTimestampUnits, mClockRate);
  int64_t arrivedNs = 0;
  int64_t transitNs = 0;
  if (!mediaNs || __builtin_sub_overflow(arrivalNs, mFirstArrivalNs, &arrivedNs) ||
      __builtin_sub_overflow(arrivedNs, *mediaNs, &transitNs)) {
    return std::nullopt;
  }
  return transitNs;
}

// An arrival before the current bucket (a clock stepped back) counts in it.
int64_t PlayoutLateness::lowestWith(int64_t transitNs, int64_t arrivalNs) {
  const int64_t index = floorDivide(arrivalNs, kBucketNs);
  if (!mHaveBucket) {
    mHaveBucket = true;
    mCurrent = index;
    mCurrentLowestNs = transitNs;
  } else if (index > mCurrent) {
    moveTo(index, transitNs);
  } else {
    mCurrentLowestNs = std::min(mCurrentLowestNs, transitNs);
  }
  return mHaveEarlier ? std::min(mEarlierLowestNs, mCurrentLowestNs) : mCurrentLowestNs;
}

// The bucket that ends joins the window; the slots of the buckets passed
// over, the one that left the window among them, are emptied. The lowest of
// the rest is taken anew only when the lowest left: a stream of thousands
// pays for a scan of its window about once in ten seconds, not at every
// bucket.
void PlayoutLateness::moveTo(int64_t bucketIndex, int64_t transitNs) {
  const uint64_t passed = static_cast<uint64_t>(bucketIndex) - static_cast<uint64_t>(mCurrent);
  if (passed > kBuckets) {
    mFilled.reset();
    mHaveEarlier = false;
  } else {
    storeLowest(slotOf(mCurrent), mCurrentLowestNs);
    bool lowestLeft = false;
    for (uint64_t step = 1; step <= passed; ++step) {
      const size_t slot = slotOf(static_cast<int64_t>(static_cast<uint64_t>(mCurrent) + step));
      if (!mFilled[slot]) continue;
      lowestLeft = lowestLeft || (mHaveEarlier && lowestAt(slot) == mEarlierLowestNs);
      mFilled.reset(slot);
    }
    if (lowestLeft) {
      mHaveEarlier = false;
      for (size_t slot = 0; slot < mFilled.size(); ++slot) {
        if (!mFilled[slot]) continue;
        const int64_t lowestNs = lowestAt(slot);
        mEarlierLowestNs = mHaveEarlier ? std::min(mEarlierLowestNs, lowestNs) : lowestNs;
        mHaveEarlier = true;
      }
    } else {
      mEarlierLowestNs =
          mHaveEarlier ? std::min(mEarlierLowestNs, mCurrentLowestNs) : mCurrentLowestNs;
      mHaveEarlier = true;
    }
  }
  mCurrent = bucketIndex;
  mCurrentLowestNs = transitNs;
}

int64_t PlayoutLateness::lowestAt(size_t slot) const {
  return mWideLowestNs.empty() ? mBaseNs + mLowestOffsets[slot] : mWideLowestNs[slot];
}

void PlayoutLateness::storeLowest(size_t slot, int64_t lowestNs) {
  mFilled.set(slot);
  if (mWideLowestNs.empty()) {
    if (!mHaveBase) {
      mHaveBase = true;
      mBaseNs = lowestNs;
    }
    int64_t offset = 0;
    if (!__builtin_sub_overflow(lowestNs, mBaseNs, &offset) && offset >= INT32_MIN &&
        offset <= INT32_MAX) {
      mLowestOffsets[slot] = static_cast<int32_t>(offset);
      return;
    }
    // Only the filled slots hold offsets from this base.
    mWideLowestNs.assign(mLowestOffsets.size(), 0);
    for (size_t i = 0; i < mLowestOffsets.size(); ++i) {
      if (i != slot && mFilled[i]) mWideLowestNs[i] = mBaseNs + mLowestOffsets[i];
    }
  }
  mWideLowestNs[slot] = lowestNs;
}

void PlayoutLateness::restart() {
  mStarted = false;
  mHaveBucket = false;
  mHaveEarlier = false;
  mHaveBase = false;
  mWideLowestNs.clear();
  mFilled.reset();
}

LatenessFigures PlayoutLateness::figures() const { return mFigures; }

}  // namespace rtp_probe
