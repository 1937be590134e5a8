// SPDX-License-Identifier: Apache-2.0
#include "stats/delay_variation.h"

#include <cstdint>
#include <limits>

namespace rtp_probe {
namespace {

// Each difference is checked before the next is taken: the send times are
// the sender's word and may be anything.
std::optional<int64_t> differenceNs(int64_t later, int64_t earlier) {
  int64_t difference = 0;
  if (__builtin_sub_overflow(later, earlier, &difference)) return std::nullopt;
  return difference;
}

}  // namespace

void DelayVariation::add(uint16_t sequence, int64_t sendTimeNs, int64_t arrivalNs) {
  const std::optional<Last> last = mLast;
  mLast = Last{sequence, sendTimeNs, arrivalNs};
  if (!last || static_cast<uint16_t>(last->sequence + 1) != sequence) return;
  const std::optional<int64_t> arrivals = differenceNs(arrivalNs, last->arrivalNs);
  const std::optional<int64_t> sends = differenceNs(sendTimeNs, last->sendTimeNs);
  if (!arrivals || !sends) return;
  const std::optional<int64_t> variation = differenceNs(*arrivals, *sends);
  if (!variation || *variation == std::numeric_limits<int64_t>::min()) return;
  mSizes.add(*variation < 0 ? -*variation : *variation);
}

}  // namespace rtp_probe
