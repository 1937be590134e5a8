// SPDX-License-Identifier: Apache-2.0
// The reports of calls: the client's, both directions side by side or as one
// JSON object ("upstream": the server's figures of the client's stream,
// "downstream": the client's of the server's, each with the keys of a recv
// stream and its "ipdv_ms" and "owd_ms"; "rtt_ms"; "profile"; "server"), its
// exit status, and the server's line or JSON line per ended call. The
// server's figures come to the client as the JSON text figuresText makes.
#ifndef QUORIN_TOOLS_RTP_PROBE_REPORT_CALL_REPORT_H
#define QUORIN_TOOLS_RTP_PROBE_REPORT_CALL_REPORT_H

#include "session/call_client.h"
#include "session/call_server.h"

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

namespace rtp_probe {

// What the server sends back of the client's stream.
std::string upstreamFiguresText(const ServedCall& call);

struct CallReport {
  std::string server;  // As the user named it.
  CallRequest request;
  CallOutcome outcome;
};

nlohmann::ordered_json callReportToJson(const CallReport& report);
void printCallReport(const CallReport& report, std::ostream& out);
// 0 when both directions were clean; 1 on any loss, lateness, an end
// without the server's figures, no answer or a refusal.
int callExitStatus(const CallReport& report);
// The one line a call that did not happen ends with; empty for one that did.
std::string callFailureLine(const CallReport& report);

// The server's line when it admits a call.
std::string admittedCallLine(const ServedCall& call);
// The server's report of an ended call.
std::string servedCallLine(const ServedCall& call);
nlohmann::ordered_json servedCallToJson(const ServedCall& call);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_REPORT_CALL_REPORT_H
