// SPDX-License-Identifier: Apache-2.0
// Loss at either end of a stream: packets lost before the first one that
// arrived or after the last one, which no sequence number the receiver saw
// can show. Only the sender knows them: the receiver from the packet count of
// the sender's last report, the sender from the far end's highest sequence
// number against its own last one. Each lost packet counts once at each end.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_LOSS_AT_ENDS_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_LOSS_AT_ENDS_H

#include "stats/receive_statistics.h"
#include "stats/stream_statistics.h"

#include <cstdint>
#include <map>

namespace rtp_probe {

// The packets a sender that sent `senderPackets` in all (its count wraps at
// 32 bits, as the field does) sent outside the sequence numbers the stream's
// runs spanned; 0 when its count is no more than that span, as when it skips
// numbers.
uint64_t lossAtEnds(const StreamCounts& counts, uint32_t senderPackets);

// `counts` with `lost` more packets expected and lost. The extended highest
// sequence number stays the highest received, as a report block carries it:
// moved on by the loss, it would pass the sender's own last number by more
// than a 16-bit comparison tells apart once that loss passed 32,767. The
// report says in its own way (the "ENDS" APP packet) that the tail is
// counted, so that the sender does not add it a second time.
StreamCounts withLossAtEnds(StreamCounts counts, uint64_t lost);

// Counts every stream of `summary` whose sender's last count is in
// `senderPackets` (by SSRC) against that count, its totals with it.
void addLossAtEnds(const std::map<uint32_t, uint32_t>& senderPackets, ReceiveSummary* summary);

// The packets a sender sent after the far end's highest: from its last
// sequence number and the far end's extended highest, compared in 16 bits,
// since the far end counts its wraps from the first packet it saw, which need
// not be the sender's first. 0 when the far end is at or past it; exact up to
// 32767.
uint32_t lostPastHighest(uint16_t lastSentSequence, uint32_t farEndHighest);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_LOSS_AT_ENDS_H
