// SPDX-License-Identifier: Apache-2.0
#include "stats/e_model.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace rtp_probe {
namespace {

// Rates a call from its packet loss, loss burstiness, codec and delay. rateCall runs the chain:
// effectiveEquipmentImpairment turns codec and loss into an impairment, which is taken off
// kDefaultR for the listening rating. delayImpairment is then taken off that for the
// conversational one, and mosOfR maps both to MOS. The codec's figures come from the table, by
// payload type or name, or from text read by parseCodecImpairment and kept in CodecImpairments;
// which source wins is left to the caller.
constexpr double kDelayKneeMs = 177.3;

struct NamedImpairment {
  const char* name;
  unsigned payloadType;
  CodecImpairment impairment;
};

// G.113 Appendix I, with packet loss concealment where the codec has it.
constexpr NamedImpairment kRated[] = {
    {"PCMU", 0, {0, 25.1}},
    {"PCMA", 8, {0, 25.1}},
    {"G723", 4, {15, 16.1}},
    {"G729", 18, {11, 19}},
};

// Only `a` is folded to upper case, so `b` must already be in capitals, as the names in kRated
// are.
bool sameNameIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// A plain decimal number ("11", "25.1") within [low, high]; no sign, no
// exponent, no spaces, so that what is accepted is what a person reads.
bool parseFigure(const std::string& text, double low, double high, double* value) {
  // With digits and one inner point as the only characters let through, strtod never sees a sign,
  // an exponent, "inf", "nan" or hex.
  if (text.empty() || text.size() > 16 ||
      text.find_first_not_of("0123456789.") != std::string::npos || text.front() == '.' ||
      text.back() == '.' || std::count(text.begin(), text.end(), '.') > 1) {
    return false;
  }
  // strtod sets errno only on failure, so a value left by an earlier call has to be cleared first.
  errno = 0;
  char* end = nullptr;
  const double parsed = strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !(parsed >= low && parsed <= high)) {
    return false;
  }
  *value = parsed;
  return true;
}

bool parsePayloadType(const std::string& text, unsigned* payloadType) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // Three digits make at most 999, so strtoul cannot overflow here.
  const unsigned long parsed = strtoul(text.c_str(), nullptr, 10);
  if (parsed > 127) return false;
  *payloadType = static_cast<unsigned>(parsed);
  return true;
}

}  // namespace

std::optional<CodecImpairment> staticCodecImpairment(unsigned payloadType) {
  for (const NamedImpairment& rated : kRated) {
    if (rated.payloadType == payloadType) return rated.impairment;
  }
  return std::nullopt;
}

std::optional<CodecImpairment> namedCodecImpairment(const std::string& encodingName) {
  for (const NamedImpairment& rated : kRated) {
    if (sameNameIgnoringCase(encodingName, rated.name)) return rated.impairment;
  }
  return std::nullopt;
}

std::optional<CodecImpairmentOverride> parseCodecImpairment(const std::string& text,
                                                            std::string* problem) {
  const size_t equals = text.find('=');
  // The search starts at the equals sign, so a comma before it does not count. In "18=11,19" the
  // sign is at 2 and the comma at 5, which gives "18", "11" and "19". A second comma stays in the
  // last part, where parseFigure refuses it.
  const size_t comma = text.find(',', equals == std::string::npos ? 0 : equals);
  if (equals == std::string::npos || comma == std::string::npos) {
    *problem = "expected PT=IE,BPL";
    return std::nullopt;
  }
  unsigned payloadType = 0;
  if (!parsePayloadType(text.substr(0, equals), &payloadType)) {
    *problem = "the payload type must be 0 to 127";
    return std::nullopt;
  }
  CodecImpairmentOverride given;
  given.payloadType = static_cast<uint8_t>(payloadType);
  if (!parseFigure(text.substr(equals + 1, comma - equals - 1), 0, kMaxIe, &given.impairment.ie)) {
    *problem = "Ie must be a number from 0 to 95";
    return std::nullopt;
  }
  if (!parseFigure(text.substr(comma + 1), kMinBpl, kMaxBpl, &given.impairment.bpl)) {
    *problem = "Bpl must be a number from 0.1 to 100";
    return std::nullopt;
  }
  return given;
}

void CodecImpairments::setOverride(const CodecImpairmentOverride& given) {
  // The mask keeps the index inside the 128 entries. A later override for the same payload type
  // replaces the earlier one.
  mOverrides[given.payloadType & 127] = given.impairment;
}

std::optional<CodecImpairment> CodecImpairments::overrideOf(uint8_t payloadType) const {
  return mOverrides[payloadType & 127];
}

// For G729 (Ie 11, Bpl 19) at 2 % random loss: 11 + 84 * 2 / (2 / 1 + 19) = 19. A higher burstR
// shrinks the divisor and so raises the result.
double effectiveEquipmentImpairment(const CodecImpairment& codec, double pplPercent,
                                    double burstR) {
  const double ppl = std::clamp(pplPercent, 0.0, 100.0);
  const double ratio = burstR > 0 ? burstR : 1;
  // The floor keeps the divisor above zero when there is no loss and a codec has a Bpl of 0.
  const double bpl = std::max(codec.bpl, kMinBpl);
  return codec.ie + (kMaxIe - codec.ie) * ppl / (ppl / ratio + bpl);
}

// With 90 received and 10 lost, 9 runs give 1 / (0.1 + 0.9) = 1, as random loss would; the same
// loss in 3 runs gives 3.
double burstRatio(uint64_t lossRuns, uint64_t received, uint64_t lost) {
  if (lossRuns == 0 || received == 0 || lost == 0) return 1;
  const double runs = static_cast<double>(lossRuns);
  const double p = runs / static_cast<double>(received);
  const double q = runs / static_cast<double>(lost);
  return 1 / (p + q);
}

// A negative delay, as unsynchronised clocks can give, counts as none. 200 ms costs 4.8 + 0.11 *
// 22.7, about 7.3.
double delayImpairment(double delayMs) {
  const double d = std::max(delayMs, 0.0);
  return 0.024 * d + (d > kDelayKneeMs ? 0.11 * (d - kDelayKneeMs) : 0);
}

double mosOfR(double r) {
  // Written as a negation so that NaN also ends here and not in the cubic.
  if (!(r > 0)) return 1;
  if (r >= 100) return 4.5;
  // The cubic dips a little below 1 just above R 0.
  return std::max(1.0, 1 + 0.035 * r + 7e-6 * r * (r - 60) * (100 - r));
}

EModelFigures rateCall(const CodecImpairment& codec, double pplPercent, double burstR,
                       double delayMs) {
  EModelFigures figures;
  figures.ieEff = effectiveEquipmentImpairment(codec, pplPercent, burstR);
  figures.rLq = std::clamp(kDefaultR - figures.ieEff, 0.0, 100.0);
  // Starts from the clamped rLq, so the conversational rating never exceeds the listening one: an
  // ieEff of 19 gives rLq 74.2, and 200 ms of delay brings rCq to about 66.9.
  figures.rCq = std::clamp(figures.rLq - delayImpairment(delayMs), 0.0, 100.0);
  figures.mosLq = mosOfR(figures.rLq);
  figures.mosCq = mosOfR(figures.rCq);
  return figures;
}

}  // namespace rtp_probe
