// SPDX-License-Identifier: Apache-2.0
// The RTP clock rate of each payload type, in which a stream's timestamps and
// therefore its interarrival jitter are counted: RFC 3551's rates for the
// static types, 90 kHz for the others, and the user's overrides above both.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_PAYLOAD_CLOCK_RATES_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_PAYLOAD_CLOCK_RATES_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace rtp_probe {

constexpr uint32_t kDefaultClockRate = 90000;  // Dynamic types are mostly video.
constexpr uint32_t kMinClockRate = 1;
constexpr uint32_t kMaxClockRate = 100000000;
constexpr unsigned kPayloadTypes = 128;

// RFC 3551's rate for a static payload type; 0 for a dynamic, unassigned or
// reserved one, or one above 127.
uint32_t staticClockRate(unsigned payloadType);
// RFC 3551's encoding name of a static payload type ("PCMU"); null for the
// others.
const char* staticEncodingName(unsigned payloadType);

struct ClockRateOverride {
  uint8_t payloadType = 0;
  uint32_t hertz = 0;
};

// Reads "PT=HZ" (PT 0..127, HZ kMinClockRate..kMaxClockRate, both decimal).
// On bad input returns nothing and sets `problem` to a short reason.
std::optional<ClockRateOverride> parseClockRateOverride(const std::string& text,
                                                        std::string* problem);

class PayloadClockRates {
 public:
  // REQUIRES: `rate` as parseClockRateOverride returns it. A later override
  // of the same type replaces the earlier one.
  void setOverride(const ClockRateOverride& rate);

  // The override, else the static rate, else kDefaultClockRate.
  uint32_t rateOf(uint8_t payloadType) const;
  // The override alone.
  std::optional<uint32_t> overrideOf(uint8_t payloadType) const;

 private:
  std::array<uint32_t, kPayloadTypes> mOverrides{};  // 0: none.
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_PAYLOAD_CLOCK_RATES_H
