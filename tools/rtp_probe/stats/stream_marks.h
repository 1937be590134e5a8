// SPDX-License-Identifier: Apache-2.0
// What a layer above keeps per tracked stream between two looks (the figures
// at the last report block, at the last interval line) must go with the
// stream when it gives up its place, or a flood of sources that each become a
// stream for a while would grow it without end.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_STREAM_MARKS_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_STREAM_MARKS_H

#include "stats/receive_statistics.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

namespace rtp_probe {

// Drops the marks of SSRCs that are not among `streams`, the ones tracked now.
template <typename Mark>
void keepMarksOfTracked(const std::vector<StreamReport>& streams, std::map<uint32_t, Mark>* marks) {
  if (marks->size() <= streams.size()) return;
  std::vector<uint32_t> tracked;
  tracked.reserve(streams.size());
  for (const StreamReport& stream : streams) tracked.push_back(stream.ssrc);
  std::sort(tracked.begin(), tracked.end());
  for (auto mark = marks->begin(); mark != marks->end();) {
    if (std::binary_search(tracked.begin(), tracked.end(), mark->first)) {
      ++mark;
    } else {
      mark = marks->erase(mark);
    }
  }
}

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_STREAM_MARKS_H
