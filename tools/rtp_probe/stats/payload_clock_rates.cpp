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
  // The digit check comes first because strtoul itself skips leading spaces and takes a sign, so "
  // 8" or "-1" would otherwise get through. Leading zeros pass: "008" reads as 8.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoul sets errno on overflow but doesn't clear it on success, so a stale ERANGE would reject
  // a good number.
  errno = 0;
  const unsigned long parsed = strtoul(text.c_str(), nullptr, 10);
  if (errno == ERANGE || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

}  // namespace

// Names exactly the types that have a nonzero rate in kStaticRates; a change to one needs the same
// change in the other.
const char* staticEncodingName(unsigned payloadType) {
  switch (payloadType) {
    case 0:
      return "PCMU";
    case 3:
      return "GSM";
    case 4:
      return "G723";
    // One name, four rates: 8000, 16000, 11025 and 22050 Hz for types 5, 6, 16 and 17, so the name
    // alone doesn't give the clock.
    case 5:
    case 6:
    case 16:
    case 17:
      return "DVI4";
    case 7:
      return "LPC";
    case 8:
      return "PCMA";
    case 9:
      return "G722";
    case 10:
    case 11:
      return "L16";
    case 12:
      return "QCELP";
    case 13:
      return "CN";
    case 14:
      return "MPA";
    case 15:
      return "G728";
    case 18:
      return "G729";
    case 25:
      return "CelB";
    case 26:
      return "JPEG";
    case 28:
      return "nv";
    case 31:
      return "H261";
    case 32:
      return "MPV";
    case 33:
      return "MP2T";
    case 34:
      return "H263";
    default:
      return nullptr;
  }
}

uint32_t staticClockRate(unsigned payloadType) {
  // The bound comes from the table's own size, so types from 35 up give 0 without being read from
  // it.
  return payloadType < sizeof(kStaticRates) / sizeof(kStaticRates[0]) ? kStaticRates[payloadType]
                                                                      : 0;
}

// Splits at the first '=', so "96=48000" gives type 96 at 48000 Hz, while in "96=48=0" the second
// '=' falls into the rate and fails the digit check. `problem` is left untouched on success.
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
  // The lower limit of 1 also keeps out 0, which mOverrides reserves for "none".
  if (!parseDecimal(text.substr(equals + 1), kMinClockRate, kMaxClockRate, &hertz)) {
    *problem = "the clock rate must be 1 to 100000000 Hz";
    return std::nullopt;
  }
  // Both casts are lossless, as the ranges were checked above.
  return ClockRateOverride{static_cast<uint8_t>(payloadType), static_cast<uint32_t>(hertz)};
}

void PayloadClockRates::setOverride(const ClockRateOverride& rate) {
  // The mask keeps the index within the array and works because kPayloadTypes is a power of two:
  // 200 would land on 72.
  mOverrides[rate.payloadType & (kPayloadTypes - 1)] = rate.hertz;
}

std::optional<uint32_t> PayloadClockRates::overrideOf(uint8_t payloadType) const {
  const uint32_t given = mOverrides[payloadType & (kPayloadTypes - 1)];
  if (given == 0) return std::nullopt;
  return given;
}

// With no overrides, type 9 gives 8000 from the table, while 96 and the reserved 19 both find 0
// there and give 90000. The result is never 0 as long as the overrides come from
// parseClockRateOverride.
uint32_t PayloadClockRates::rateOf(uint8_t payloadType) const {
  const unsigned type = payloadType & (kPayloadTypes - 1);
  if (mOverrides[type] != 0) return mOverrides[type];
  const uint32_t known = staticClockRate(type);
  return known != 0 ? known : kDefaultClockRate;
}

}  // namespace rtp_probe
