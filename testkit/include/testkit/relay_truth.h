// SPDX-License-Identifier: Apache-2.0
// What the test relay did to one direction's datagrams: the figures a
// measuring tool downstream must arrive at. Lists are kept up to a cap and
// the rest only counted, so that a long run stays within bounded memory.
#ifndef QUORIN_TESTKIT_RELAY_TRUTH_H
#define QUORIN_TESTKIT_RELAY_TRUTH_H

#include "testkit/relay_plan.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quorin {
namespace testkit {

struct DroppedDatagram {
  uint64_t index = 0;
  int32_t sequence = -1;  // its RTP sequence number; -1 when it did not look like RTP
};

// Datagrams the plan let through that did not go out anyway. All zero in a run
// whose figures can be trusted.
struct OwnLoss {
  uint64_t kernelDrops = 0;    // the receiving socket's buffer overflowed: never received
  uint64_t queueOverflow = 0;  // too many bytes held for their delay
  uint64_t sendErrors = 0;     // the send failed (a closed port, a full buffer)
  uint64_t unroutable = 0;     // an answer before anyone had sent to the front
  uint64_t pendingAtStop = 0;  // still held when the relay stopped

  uint64_t total() const {
    return kernelDrops + queueOverflow + sendErrors + unroutable + pendingAtStop;
  }
};

struct DirectionTruth {
  uint64_t received = 0;    // datagrams that got an index
  uint64_t forwarded = 0;   // sent on, each once
  uint64_t dropped = 0;     // by the plan
  uint64_t duplicated = 0;  // extra copies sent
  // Sent after a datagram of higher index had been sent: how a receiver that
  // counts late arrivals (below the highest so far) sees the reordering.
  uint64_t reordered = 0;
  uint64_t refusedSources = 0;  // datagrams from off loopback, ignored
  OwnLoss ownLoss;

  std::vector<DroppedDatagram> droppedDatagrams;  // in index order
  uint64_t unrecordedDrops = 0;
  // Runs of consecutive dropped indices, a single drop being a run of 1, by
  // whichever rules made them; what a receiver sees as its loss bursts.
  std::vector<IndexRange> dropRuns;
  uint64_t unrecordedRuns = 0;
  uint64_t longestDropRun = 0;
  std::vector<IndexRange> plannedBursts;

  // Of the datagrams forwarded: the delay the plan imposed, and how much later
  // than that the relay got them out (its own contribution, which a measured
  // delay includes).
  std::chrono::microseconds minDelay{0};
  std::chrono::microseconds maxDelay{0};
  std::chrono::microseconds meanLateness{0};
  std::chrono::microseconds maxLateness{0};

  // Datagrams received and settled: forwarded, dropped or lost by the relay.
  uint64_t settled() const { return forwarded + dropped + ownLoss.total() - ownLoss.kernelDrops; }
};

struct RelayTruth {
  DirectionTruth forward;  // front to target
  DirectionTruth reverse;  // target back to the front's latest source

  const DirectionTruth& of(RelayDirection direction) const {
    return direction == RelayDirection::kForward ? forward : reverse;
  }
};

// Builds one direction's truth while the relay runs. A datagram is first
// decided (passed or dropped, in index order), then later sent or lost.
class TruthRecorder {
 public:
  explicit TruthRecorder(size_t cap) : mCap(cap) {}

  void setPlannedBursts(std::vector<IndexRange> bursts) {
    mTruth.plannedBursts = std::move(bursts);
  }
  void refusedSource() { ++mTruth.refusedSources; }
  void passed();
  void dropped(uint64_t index, std::optional<uint16_t> sequence);
  void sent(uint64_t index, std::chrono::microseconds delay, std::chrono::microseconds lateness);
  void duplicated() { ++mTruth.duplicated; }
  OwnLoss& ownLoss() { return mTruth.ownLoss; }

  // The truth so far, the run in progress included.
  DirectionTruth snapshot() const;
  // Its counters without copying its lists: the run in progress is not in it.
  const DirectionTruth& counters() const { return mTruth; }

 private:
  void closeRun();

  const size_t mCap;
  DirectionTruth mTruth;
  std::optional<IndexRange> mOpenRun;
  std::optional<uint64_t> mHighestSent;
  std::chrono::microseconds mTotalLateness{0};
};

}  // namespace testkit
}  // namespace quorin

#endif  // QUORIN_TESTKIT_RELAY_TRUTH_H
