#include "wire/rtcp_timing.h"

#include <unistd.h>

#include <climits>
#include <string>

namespace rtp_probe {

RtcpTiming::RtcpTiming(double intervalSeconds)
    : mIntervalNs(static_cast<int64_t>(intervalSeconds * 1e9)), mRandom(std::random_device()()) {}

int64_t RtcpTiming::randomised() {
  return static_cast<int64_t>(static_cast<double>(mIntervalNs) * mFactor(mRandom));
}

int64_t RtcpTiming::firstDue(int64_t nowNs) { return nowNs + randomised() / 2; }

int64_t RtcpTiming::nextDue(int64_t nowNs) { return nowNs + randomised(); }

uint32_t randomSsrc() {
  std::random_device random;
  return static_cast<uint32_t>(random());
}

std::string probeCname() {
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') return "rtp-probe";
  return std::string("rtp-probe@") + host;
}

}  // namespace rtp_probe
