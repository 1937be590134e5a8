// SPDX-License-Identifier: Apache-2.0
#include "relay_summary.h"

namespace quorin {
namespace testkit {
namespace {

double toMs(std::chrono::microseconds value) { return static_cast<double>(value.count()) / 1000.0; }

nlohmann::json rangesToJson(const std::vector<IndexRange>& ranges) {
  nlohmann::json list = nlohmann::json::array();
  for (const IndexRange& range : ranges) list.push_back({range.start, range.length});
  return list;
}

nlohmann::json ownLossToJson(const OwnLoss& loss) {
  return {{"total", loss.total()},
          {"kernel_drops", loss.kernelDrops},
          {"queue_overflow", loss.queueOverflow},
          {"send_errors", loss.sendErrors},
          {"unroutable", loss.unroutable},
          {"pending_at_stop", loss.pendingAtStop}};
}

}  // namespace

nlohmann::json directionToJson(const DirectionTruth& truth) {
  nlohmann::json indices = nlohmann::json::array();
  nlohmann::json sequences = nlohmann::json::array();
  for (const DroppedDatagram& dropped : truth.droppedDatagrams) {
    indices.push_back(dropped.index);
    if (dropped.sequence >= 0) sequences.push_back(dropped.sequence);
  }
  return {{"received", truth.received},
          {"forwarded", truth.forwarded},
          {"dropped", truth.dropped},
          {"duplicated", truth.duplicated},
          {"reordered", truth.reordered},
          {"refused_sources", truth.refusedSources},
          {"own_loss", ownLossToJson(truth.ownLoss)},
          {"dropped_indices", indices},
          {"dropped_sequences", sequences},
          {"unrecorded_drops", truth.unrecordedDrops},
          {"drop_runs", rangesToJson(truth.dropRuns)},
          {"unrecorded_runs", truth.unrecordedRuns},
          {"longest_drop_run", truth.longestDropRun},
          {"planned_bursts", rangesToJson(truth.plannedBursts)},
          {"delay_ms", {{"min", toMs(truth.minDelay)}, {"max", toMs(truth.maxDelay)}}},
          {"lateness_ms", {{"mean", toMs(truth.meanLateness)}, {"max", toMs(truth.maxLateness)}}}};
}

nlohmann::json relayToJson(const UdpRelay& relay) {
  const RelayTruth truth = relay.truth();
  return {{"listen", relay.listenText()},
          {"to", relay.targetText()},
          {"forward", directionToJson(truth.forward)},
          {"reverse", directionToJson(truth.reverse)}};
}

}  // namespace testkit
}  // namespace quorin
