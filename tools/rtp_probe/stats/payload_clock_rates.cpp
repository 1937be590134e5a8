// SPDX-License-Identifier: Apache-2.0
#include "stats/payload_clock_rates.h"

#include <cerrno>
#include <cstdlib>

namespace rtp_probe {
namespace {

// RFC 3551 tables 4 and 5. G.722 samples at 16 kHz but its RTP clock runs at
// 8 kHz, as that RFC fixed for compatibility; MPA is 90 kHz.
constexpr uint32_t kStaticRates[35] = {
    8000,   // 0 PCMU
    0,      // 1 reserved
    0,      // 2 reserved
    8000,   // 3 GSM
    8000,   // 4 G723
    8000,   // 5 DVI4
    16000,  // 6 DVI4
    8000,   // 7 LPC
    8000,   // 8 PCMA
    8000,   // 9 G722
    44100,  // 10 L16, two channels
    44100,  // 11 L16, one channel
    8000,   // 12 QCELP
    8000,   // 13 CN
    90000,  // 14 MPA
    8000,   // 15 G728
    11025,  // 16 DVI4
    22050,  // 17 DVI4
    8000,   // 18 G729
    0,      // 19 reserved
    0,      // 20 unassigned
    0,      // 21
    0,      // 22
    0,      // 23
    0,      // 24
    90000,  // 25 CelB
    90000,  // 26 JPEG
    0,      // 27 unassigned
    90000,  // 28 nv
    0,      // 29 unassigned
    0,      // 30
    90000,  // 31 H261
    90000,  // 32 MPV
    90000,  // 33 MP2T
    90000,  // 34 H263
};

// A decimal number with nothing around it, within [low, high].
bool parseDecimal(const std::string& text, unsigned long low, unsigned long high,
                  unsigned long* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const unsigned long parsed = strtoul(text.c_str(), nullptr, 10);
  if (errno == ERANGE || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

}  // namespace

uint32_t staticClockRate(unsigned payloadType) {
  return payloadType < sizeof(kStaticRates) / sizeof(kStaticRates[0]) ? kStaticRates[payloadType]
                                                                      : 0;
}

std::optional<ClockRateOverride> parseClockRateOverride(const std::string& text,
                                                        std::string* problem) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos) {
    *problem = "expected PT=HZ";
    return std::nullopt;
  }
  unsigned long payloadType = 0;
  if (!parseDecimal(text.substr(0, equals), 0, kPayloadTypes - 1, &payloadType)) {
    *problem = "the payload type must be 0 to 127";
    return std::nullopt;
  }
  unsigned long hertz = 0;
  if (!parseDecimal(text.substr(equals + 1), kMinClockRate, kMaxClockRate, &hertz)) {
    *problem = "the clock rate must be 1 to 100000000 Hz";
    return std::nullopt;
  }
  return ClockRateOverride{static_cast<uint8_t>(payloadType), static_cast<uint32_t>(hertz)};
}

void PayloadClockRates::setOverride(const ClockRateOverride& rate) {
  mOverrides[rate.payloadType & (kPayloadTypes - 1)] = rate.hertz;
}

uint32_t PayloadClockRates::rateOf(uint8_t payloadType) const {
  const unsigned type = payloadType & (kPayloadTypes - 1);
  if (mOverrides[type] != 0) return mOverrides[type];
  const uint32_t known = staticClockRate(type);
  return known != 0 ? known : kDefaultClockRate;
}

}  // namespace rtp_probe
