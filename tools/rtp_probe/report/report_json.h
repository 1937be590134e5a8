// SPDX-License-Identifier: Apache-2.0
// The report as one JSON object; its keys are what scripts rely on.
#ifndef QUORIN_TOOLS_RTP_PROBE_REPORT_REPORT_JSON_H
#define QUORIN_TOOLS_RTP_PROBE_REPORT_REPORT_JSON_H

#include "report/probe_report.h"

#include <nlohmann/json.hpp>

namespace rtp_probe {

nlohmann::ordered_json reportToJson(const ProbeReport& report);

// One stream with the keys of a receiving run's "streams" entries.
nlohmann::ordered_json streamToJson(const StreamReport& stream);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_REPORT_REPORT_JSON_H
