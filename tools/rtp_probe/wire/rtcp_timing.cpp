// SPDX-License-Identifier: Apache-2.0
#include "wire/rtcp_timing.h"

namespace rtp_probe {

RtcpTiming::RtcpTiming(double intervalSeconds)
    : mIntervalNs(static_cast<int64_t>(intervalSeconds * 1e9)), mRandom(std::random_device()()) {}

int64_t RtcpTiming::randomised() {
  return static_cast<int64_t>(static_cast<double>(mIntervalNs) * mFactor(mRandom));
}

int64_t RtcpTiming::firstDue(int64_t nowNs) { return nowNs + randomised() / 2; }

int64_t RtcpTiming::nextDue(int64_t nowNs) { return nowNs + randomised(); }

}  // namespace rtp_probe
