// SPDX-License-Identifier: Apache-2.0
#include "wire/rtcp_timing.h"

#include <algorithm>

namespace rtp_probe {
namespace {

constexpr double kMaxIntervalNs = 3600e9;

}  // namespace

RtcpTiming::RtcpTiming(double intervalSeconds)
    : mIntervalNs(static_cast<int64_t>(intervalSeconds * 1e9)), mRandom(std::random_device()()) {}

int64_t RtcpTiming::randomised(int64_t meanNs) {
  return static_cast<int64_t>(static_cast<double>(meanNs) * mFactor(mRandom));
}

int64_t RtcpTiming::firstDue(int64_t nowNs) { return nowNs + randomised(mIntervalNs) / 2; }

int64_t RtcpTiming::nextDue(int64_t nowNs) { return nowNs + randomised(mIntervalNs); }

int64_t RtcpTiming::nextDue(int64_t nowNs, int64_t meanNs) {
  return nowNs + randomised(std::max(meanNs, mIntervalNs));
}

int64_t RtcpTiming::memberIntervalNs(size_t members, double averageCompoundBytes,
                                     double rtcpBytesPerSecond, int64_t minimumNs) {
  if (rtcpBytesPerSecond <= 0) return minimumNs;
  const double ns = static_cast<double>(members) * averageCompoundBytes / rtcpBytesPerSecond * 1e9;
  return std::max(minimumNs, static_cast<int64_t>(std::min(ns, kMaxIntervalNs)));
}

}  // namespace rtp_probe
