#include "rtp_sender.h"

#include "clock.h"
#include "rtp_packet.h"

#include <time.h>

#include <random>

namespace rtp_probe {
namespace {

constexpr int64_t kProgressIntervalNs = 250000000;

void sleepUntil(int64_t deadlineNs) {
  struct timespec deadline;
  deadline.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
  deadline.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0) {
  }
}

// The media clock follows the real send instant, so that the receiver's
// jitter shows the path and not the sender's pacing.
uint32_t rtpTimestampAt(const SendPlan& plan, int64_t elapsedNs) {
  const int64_t ticks = elapsedNs * kVideoClockRate / 1000000000;
  return plan.firstTimestamp + static_cast<uint32_t>(ticks);
}

class StreamWriter {
 public:
  StreamWriter(SocketWrapper& wrapper, const SendPlan& plan)
      : mWrapper(wrapper),
        mPlan(plan),
        mBuffer(new android::ABuffer(plan.size)),
        mSequence(plan.firstSequence) {}

  void sendOne(int64_t startNs, SendResult* result) {
    const int64_t now = monotonicNs();
    RtpHeader header;
    header.payloadType = mPlan.payloadType;
    header.sequence = mSequence;
    header.timestamp = rtpTimestampAt(mPlan, now - startNs);
    header.ssrc = mPlan.ssrc;
    writeProbePacket(mBuffer->data(), mBuffer->size(), header, wallClockNs());
    // The slot is the trace cookie of the send.
    mBuffer->setInt32Data(mSequence);
    const int written = mWrapper.writeSock(mBuffer);
    ++result->attempted;
    if (written < 0) {
      ++result->failures;
      result->lastError = -written;
      return;
    }
    if (result->sent == 0) mFirstSendNs = now;
    mLastSendNs = now;
    ++result->sent;
    result->bytes += static_cast<uint64_t>(written);
    ++mSequence;
  }

  double packetsPerSecond(const SendResult& result) const {
    const double seconds = static_cast<double>(mLastSendNs - mFirstSendNs) / 1e9;
    return result.sent > 1 && seconds > 0 ? static_cast<double>(result.sent - 1) / seconds : 0;
  }

 private:
  SocketWrapper& mWrapper;
  const SendPlan& mPlan;
  android::sp<android::ABuffer> mBuffer;
  uint16_t mSequence;
  int64_t mFirstSendNs = 0;
  int64_t mLastSendNs = 0;
};

}  // namespace

SendPlan randomPlan(uint64_t count, double rate, uint32_t size, double durationSeconds) {
  std::random_device seed;
  std::mt19937 random(seed());
  SendPlan plan;
  plan.count = count;
  plan.rate = rate;
  plan.size = size;
  plan.durationNs = static_cast<int64_t>(durationSeconds * 1e9);
  plan.ssrc = static_cast<uint32_t>(random());
  plan.firstTimestamp = static_cast<uint32_t>(random());
  if (count >= 2 && count <= 65536) {
    std::uniform_int_distribution<uint32_t> beforeWrap(1, static_cast<uint32_t>(count - 1));
    plan.firstSequence = static_cast<uint16_t>(65536 - beforeWrap(random));
  } else {
    plan.firstSequence = static_cast<uint16_t>(random());
  }
  return plan;
}

SendResult sendStream(SocketWrapper& wrapper, const SendPlan& plan, const std::atomic<bool>& stop,
                      const std::function<void(const SendResult&)>& progress) {
  StreamWriter writer(wrapper, plan);
  SendResult result;
  const int64_t startNs = monotonicNs();
  const double periodNs = 1e9 / plan.rate;
  int64_t nextProgressNs = startNs + kProgressIntervalNs;
  for (uint64_t i = 0; i < plan.count && !stop.load(); ++i) {
    const int64_t deadline = startNs + static_cast<int64_t>(static_cast<double>(i) * periodNs);
    if (plan.durationNs > 0 && deadline - startNs >= plan.durationNs) break;
    sleepUntil(deadline);
    writer.sendOne(startNs, &result);
    if (monotonicNs() >= nextProgressNs) {
      progress(result);
      nextProgressNs += kProgressIntervalNs;
    }
  }
  result.packetsPerSecond = writer.packetsPerSecond(result);
  return result;
}

}  // namespace rtp_probe
