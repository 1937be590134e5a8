// SPDX-License-Identifier: Apache-2.0
#include "report/rtcp_json.h"

namespace rtp_probe {
namespace {

template <typename T>
nlohmann::ordered_json orNull(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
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
          {"ignored_reports", rtcp.ignoredReports}};
}

}  // namespace rtp_probe
