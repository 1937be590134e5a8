// SPDX-License-Identifier: Apache-2.0
#include "report/rtcp_json.h"

namespace rtp_probe {
namespace {

template <typename T>
nlohmann::ordered_json orNull(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

nlohmann::ordered_json remoteXrJson(const RtcpSummary& rtcp) {
  using json = nlohmann::ordered_json;
  if (!rtcp.remoteSummary && !rtcp.remoteVoip) return nullptr;
  json out = {{"summary", nullptr}, {"voip", nullptr}};
  if (const auto& s = rtcp.remoteSummary) {
    auto jitter = [&](uint32_t value) { return s->haveJitter ? json(value) : json(nullptr); };
    out["summary"] = {
        {"begin_sequence", s->beginSequence},   {"end_sequence", s->endSequence},
        {"lost", orNull(s->lostPackets)},       {"duplicated", orNull(s->duplicatePackets)},
        {"jitter_min", jitter(s->minJitter)},   {"jitter_max", jitter(s->maxJitter)},
        {"jitter_mean", jitter(s->meanJitter)}, {"jitter_deviation", jitter(s->deviationJitter)}};
  }
  if (const auto& v = rtcp.remoteVoip) {
    auto known = [](uint8_t value, double scale) {
      return value == kXrUnknown ? json(nullptr) : json(value / scale);
    };
    out["voip"] = {{"loss_rate", v->lossRate / 256.0},
                   {"discard_rate", v->discardRate / 256.0},
                   {"burst_density", v->burstDensity / 256.0},
                   {"gap_density", v->gapDensity / 256.0},
                   {"burst_duration_ms", v->burstDurationMs},
                   {"gap_duration_ms", v->gapDurationMs},
                   {"round_trip_delay_ms", v->roundTripDelayMs},
                   {"end_system_delay_ms", v->endSystemDelayMs},
                   {"gmin", v->gmin},
                   {"r_factor", known(v->rFactor, 1)},
                   {"mos_lq", known(v->mosLq, 10)},
                   {"mos_cq", known(v->mosCq, 10)},
                   {"jitter_buffer_nominal_ms", v->jitterBufferNominalMs},
                   {"jitter_buffer_maximum_ms", v->jitterBufferMaximumMs}};
  }
  return out;
}

}  // namespace

nlohmann::ordered_json rtcpJson(const RtcpSummary& rtcp) {
  return {{"sender_reports", rtcp.senderReports},
          {"receiver_reports", rtcp.receiverReports},
          {"rtt_ms", orNull(rtcp.rttMs)},
          {"remote_lost", orNull(rtcp.remoteLost)},
          {"remote_lost_past_highest", orNull(rtcp.remoteLostPastHighest)},
          {"remote_unconfirmed", orNull(rtcp.remoteUnconfirmed)},
          {"remote_jitter_ms", orNull(rtcp.remoteJitterMs)},
          {"rtt_min_ms", orNull(rtcp.rttMinMs)},
          {"rtt_max_ms", orNull(rtcp.rttMaxMs)},
          {"rtt_samples", rtcp.rttSamples},
          {"remote_fraction_lost", orNull(rtcp.remoteFractionLost)},
          {"remote_highest_sequence", orNull(rtcp.remoteHighestSequence)},
          {"byes", rtcp.byes},
          {"ignored_reports", rtcp.ignoredReports},
          {"withheld_reports", rtcp.withheldReports},
          {"xr",
           {{"sent", rtcp.xrSent},
            {"received", rtcp.xrReceived},
            {"withheld", rtcp.xrWithheld},
            {"skipped", rtcp.xrSkipped}}},
          {"remote_xr", remoteXrJson(rtcp)}};
}

}  // namespace rtp_probe
