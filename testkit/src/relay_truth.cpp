// SPDX-License-Identifier: Apache-2.0
#include "testkit/relay_truth.h"

#include <algorithm>

namespace quorin {
namespace testkit {

void TruthRecorder::passed() {
  ++mTruth.received;
  closeRun();
}

void TruthRecorder::dropped(uint64_t index, std::optional<uint16_t> sequence) {
  ++mTruth.received;
  ++mTruth.dropped;
  if (mTruth.droppedDatagrams.size() < mCap) {
    mTruth.droppedDatagrams.push_back({index, sequence ? int32_t{*sequence} : -1});
  } else {
    ++mTruth.unrecordedDrops;
  }
  if (mOpenRun && mOpenRun->start + mOpenRun->length == index) {
    ++mOpenRun->length;
  } else {
    closeRun();
    mOpenRun = IndexRange{index, 1};
  }
  mTruth.longestDropRun = std::max(mTruth.longestDropRun, mOpenRun->length);
}

void TruthRecorder::sent(uint64_t index, std::chrono::microseconds delay,
                         std::chrono::microseconds lateness) {
  if (mTruth.forwarded == 0) {
    mTruth.minDelay = delay;
    mTruth.maxDelay = delay;
  } else {
    mTruth.minDelay = std::min(mTruth.minDelay, delay);
    mTruth.maxDelay = std::max(mTruth.maxDelay, delay);
  }
  mTruth.maxLateness = std::max(mTruth.maxLateness, lateness);
  ++mTruth.forwarded;
  mTotalLateness += lateness;
  mTruth.meanLateness = mTotalLateness / static_cast<int64_t>(mTruth.forwarded);
  if (mHighestSent && index < *mHighestSent) {
    ++mTruth.reordered;
  } else {
    mHighestSent = index;
  }
}

DirectionTruth TruthRecorder::snapshot() const {
  DirectionTruth truth = mTruth;
  if (mOpenRun) {
    if (truth.dropRuns.size() < mCap) {
      truth.dropRuns.push_back(*mOpenRun);
    } else {
      ++truth.unrecordedRuns;
    }
  }
  return truth;
}

void TruthRecorder::closeRun() {
  if (!mOpenRun) return;
  if (mTruth.dropRuns.size() < mCap) {
    mTruth.dropRuns.push_back(*mOpenRun);
  } else {
    ++mTruth.unrecordedRuns;
  }
  mOpenRun.reset();
}

}  // namespace testkit
}  // namespace quorin
