// SPDX-License-Identifier: Apache-2.0
#include "cli/metrics_export.h"

#include "session/clock.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <utility>

namespace rtp_probe {
namespace {

constexpr int64_t kMinSnapshotIntervalNs = 250000000;
// How often a linger looks at the signal, which has no wake-up of its own
// for a run that had already ended.
constexpr std::chrono::milliseconds kSignalPoll(100);

}  // namespace

MetricsExport::MetricsExport(Snapshot live) : mLive(std::move(live)) {}

MetricsExport::~MetricsExport() { mServer.reset(); }

std::unique_ptr<MetricsExport> MetricsExport::start(const Endpoint& where, Snapshot live,
                                                    std::string* problem) {
  std::unique_ptr<MetricsExport> metrics(new MetricsExport(std::move(live)));
  MetricsExport* self = metrics.get();
  metrics->mServer = MetricsServer::start(
      where, [self] { return self->render(); }, MetricsServerSettings(), problem);
  if (!metrics->mServer) return nullptr;
  std::cerr << "rtp-probe: metrics on http://" << formatEndpoint(metrics->local()) << "/metrics"
            << std::endl;
  return metrics;
}

std::string MetricsExport::render() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mFinal) {
    if (!mHaveCached) {
      mCached = mText.render(*mFinal);
      mHaveCached = true;
    }
    mFinalServed = true;
    mServedFinal.notify_all();
    return mCached;
  }
  const int64_t nowNs = monotonicNs();
  if (!mHaveCached || nowNs - mCachedAtNs >= kMinSnapshotIntervalNs) {
    mCached = mText.render(mLive());
    mCachedAtNs = nowNs;
    mHaveCached = true;
  }
  return mCached;
}

void MetricsExport::showFinal(MetricsSnapshot final) {
  std::lock_guard<std::mutex> lock(mMutex);
  mFinal = std::move(final);
  mHaveCached = false;
}

void MetricsExport::lingerUntilScraped(double seconds, const StopSignal& stop) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  std::unique_lock<std::mutex> lock(mMutex);
  while (!mFinalServed && !stop.bySignal() && std::chrono::steady_clock::now() < deadline) {
    mServedFinal.wait_until(lock,
                            std::min(deadline, std::chrono::steady_clock::now() + kSignalPoll));
  }
}

}  // namespace rtp_probe
