// SPDX-License-Identifier: Apache-2.0
// The report as one JSON object; its keys are what scripts rely on.
#ifndef QUORIN_TOOLS_RTP_PROBE_REPORT_REPORT_JSON_H
#define QUORIN_TOOLS_RTP_PROBE_REPORT_REPORT_JSON_H

#include "report/probe_report.h"

#include <nlohmann/json.hpp>

#include <ostream>

namespace rtp_probe {

nlohmann::ordered_json reportToJson(const ProbeReport& report);
// The same text as reportToJson(report).dump(indent), written without
// holding every stream's JSON at once.
void writeReportJson(const ProbeReport& report, int indent, std::ostream& out);

// One stream with the keys of a receiving run's "streams" entries.
nlohmann::ordered_json streamToJson(const StreamReport& stream);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_REPORT_REPORT_JSON_H
