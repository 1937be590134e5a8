// SPDX-License-Identifier: Apache-2.0
// The arithmetic of RTCP reception reports (RFC 3550 6.4 and A.3): what a
// receiver puts in a report block from its figures for a stream, and what the
// sender reads out of one: the round-trip time and the far end's jitter.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_RECEPTION_REPORT_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_RECEPTION_REPORT_H

#include "stats/stream_statistics.h"
#include "wire/rtcp_packet.h"

#include <cstdint>
#include <optional>

namespace rtp_probe {

// The report block for `ssrc` from its figures `now` and at the previous
// report (default-constructed before the first), LSR and DLSR left 0 for the
// caller, which knows when the source's last sender report came. Lost counts
// exclude duplicates, as the probe's own report does, so the cumulative loss
// is not pulled below the real one by copies.
ReportBlock reportBlockOf(uint32_t ssrc, const StreamCounts& now, const StreamCounts& previous);

// The round-trip time a sender reads from a block that arrived at
// `arrivalNtp`: arrival - LSR - DLSR. Nothing when the block refers to no
// sender report yet (LSR 0) or the difference is negative, which only a
// corrupt or foreign block gives.
std::optional<int64_t> roundTripNs(uint64_t arrivalNtp, const ReportBlock& block);

// The far end's jitter in milliseconds of the stream's clock.
double jitterMsOf(const ReportBlock& block, uint32_t clockRate);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_RECEPTION_REPORT_H
