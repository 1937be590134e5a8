// SPDX-License-Identifier: Apache-2.0
// The E-model (ITU-T G.107) as voice monitors use it, reduced to what a
// receiver can measure: packet loss with its burstiness, the codec's
// equipment impairment, and the one-way delay. R is rated 0 to 100; MOS
// follows it by G.107 Annex B. Pure functions of their arguments.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_E_MODEL_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_E_MODEL_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace rtp_probe {

// R with no loss, no echo and no delay, the default ratings of G.107.
constexpr double kDefaultR = 93.2;

// A codec's equipment impairment Ie and its packet-loss robustness Bpl
// (G.113 Appendix I).
struct CodecImpairment {
  double ie = 0;
  double bpl = 1;
};

constexpr double kMaxIe = 95;
constexpr double kMinBpl = 0.1;
constexpr double kMaxBpl = 100;

// G.113's figures for the static payload types it rates: PCMU and PCMA (0,
// 8), G.723.1 (4) and G.729 (18); nothing for any other.
std::optional<CodecImpairment> staticCodecImpairment(unsigned payloadType);
// The same by RTP encoding name (case ignored), for a payload type an SDP
// named: "PCMU", "PCMA", "G729", "G723".
std::optional<CodecImpairment> namedCodecImpairment(const std::string& encodingName);

struct CodecImpairmentOverride {
  uint8_t payloadType = 0;
  CodecImpairment impairment;
};

// Reads "PT=IE,BPL" (PT 0..127, IE 0..95, BPL 0.1..100, decimals allowed in
// both figures). On bad input returns nothing and sets `problem`.
std::optional<CodecImpairmentOverride> parseCodecImpairment(const std::string& text,
                                                            std::string* problem);

// The impairments the user gave, by payload type.
class CodecImpairments {
 public:
  void setOverride(const CodecImpairmentOverride& given);
  std::optional<CodecImpairment> overrideOf(uint8_t payloadType) const;

 private:
  std::array<std::optional<CodecImpairment>, 128> mOverrides{};
};

// Ie,eff = Ie + (95 - Ie) * Ppl / (Ppl / BurstR + Bpl), with Ppl in percent
// (0..100) and BurstR > 0.
double effectiveEquipmentImpairment(const CodecImpairment& codec, double pplPercent, double burstR);

// BurstR = 1 / (p + q), p = runs / received, q = runs / lost: how much
// burstier the loss was than random (1). 1 without loss or runs.
double burstRatio(uint64_t lossRuns, uint64_t received, uint64_t lost);

// Cole and Rosenbluth's simplification of the delay impairment of a one-way
// delay `delayMs`: 0.024 d + 0.11 (d - 177.3) above 177.3 ms.
double delayImpairment(double delayMs);

// G.107 Annex B: 1 at or below R 0, 4.5 at or above 100.
double mosOfR(double r);

struct EModelFigures {
  double ieEff = 0;
  double rLq = 0;  // Listening: no delay counted.
  double rCq = 0;  // Conversational: the delay's impairment taken off.
  double mosLq = 0;
  double mosCq = 0;
};

EModelFigures rateCall(const CodecImpairment& codec, double pplPercent, double burstR,
                       double delayMs);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_E_MODEL_H
