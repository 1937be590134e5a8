// Cost of one writeSock against a plain sendto of the same bytes on the same
// kind of connected loopback socket, with tracing off and with the video
// category on into a sink that discards.
//
// The plain sendto goes out on the wrapper's own socket to the same receiver,
// so both see the very same socket. Rounds of each variant are interleaved
// (in rotating order) so that all of them see the same machine; each round
// sends a burst into the receiver's big queue, which is drained between
// rounds, untimed. Medians of the
// per-datagram time are compared within each repetition.
#include <SocketWrapper.h>

#include <cutils/trace.h>
#include <quorin/log_sink.h>

#include "support/loopback_param.h"
#include "support/udp_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kRepetitions = 7;
constexpr int kRoundsPerRepetition = 150;
constexpr int kBurst = 64;
constexpr int kReceiveQueueBytes = 8 << 20;
constexpr double kGoalTracingOff = 1.05;
constexpr double kGoalTracingOn = 1.3;

enum Variant { kRawSend, kWrapperTracingOff, kWrapperTracingOn, kVariants };
const char* const kVariantNames[kVariants] = {"raw sendto", "writeSock trace off",
                                              "writeSock trace on"};

void discardLog(void*, int, const char*, const char*) {}
void discardMarker(void*, char, const char*, int32_t) {}

size_t drain(int fd) {
  char scratch[65536];
  size_t drained = 0;
  while (recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) >= 0) ++drained;
  return drained;
}

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// One payload size: a wrapper connected to a receiver, sending the bytes of
// one buffer either through writeSock or straight through sendto.
class SendComparison {
 public:
  explicit SendComparison(size_t payload)
      : mPeer(AF_INET, kReceiveQueueBytes),
        mWrapper(new SocketWrapper()),
        mBuffer(new android::ABuffer(payload)) {
    mWrapper->setParam(quorin::bench::loopbackCreatingParam(mPeer.port()));
    Sock_param inForce;
    mWrapper->getParam(&inForce);
    mRawFd = inForce.sockfd;
    memset(mBuffer->data(), 0x5a, payload);
    mBuffer->setInt32Data(1234);
  }

  bool ready() const { return mRawFd >= 0; }
  long failures() const { return mFailures; }

  // Nanoseconds per datagram over one burst.
  double timeRound(Variant variant) {
    quorin_trace_set_enabled_tags(variant == kWrapperTracingOn ? ATRACE_TAG_VIDEO : 0);
    const auto start = std::chrono::steady_clock::now();
    if (variant == kRawSend) {
      sendRawBurst();
    } else {
      sendWrapperBurst();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    quorin_trace_set_enabled_tags(0);
    const size_t arrived = drain(mPeer.fd());
    if (arrived != static_cast<size_t>(kBurst)) ++mFailures;
    return std::chrono::duration<double, std::nano>(elapsed).count() / kBurst;
  }

 private:
  void sendRawBurst() {
    const int expected = static_cast<int>(mBuffer->size());
    for (int i = 0; i < kBurst; ++i) {
      const int sent = static_cast<int>(
          sendto(mRawFd, mBuffer->data(), mBuffer->size(), MSG_NOSIGNAL, nullptr, 0));
      if (sent != expected) ++mFailures;
    }
  }

  void sendWrapperBurst() {
    const int expected = static_cast<int>(mBuffer->size());
    for (int i = 0; i < kBurst; ++i) {
      if (mWrapper->writeSock(mBuffer) != expected) ++mFailures;
    }
  }

  quorin::bench::LoopbackReceiver mPeer;
  int mRawFd = -1;
  android::sp<SocketWrapper> mWrapper;
  android::sp<android::ABuffer> mBuffer;
  long mFailures = 0;
};

struct Repetition {
  double medianNs[kVariants];
};

Repetition runRepetition(SendComparison& comparison) {
  std::vector<double> samples[kVariants];
  for (int round = 0; round < kRoundsPerRepetition; ++round) {
    for (int step = 0; step < kVariants; ++step) {
      const auto variant = static_cast<Variant>((round + step) % kVariants);
      samples[variant].push_back(comparison.timeRound(variant));
    }
  }
  Repetition repetition{};
  for (int variant = 0; variant < kVariants; ++variant) {
    repetition.medianNs[variant] = median(samples[variant]);
  }
  return repetition;
}

struct PayloadResult {
  size_t payload;
  double ratioOff;
  double ratioOn;
};

PayloadResult measurePayload(size_t payload) {
  SendComparison comparison(payload);
  if (!comparison.ready()) return PayloadResult{payload, 0, 0};
  for (int variant = 0; variant < kVariants; ++variant) {
    comparison.timeRound(static_cast<Variant>(variant));  // warm-up
  }
  std::vector<double> ratiosOff;
  std::vector<double> ratiosOn;
  printf("\n%zu-byte payload, ns per datagram (median of %d rounds of %d)\n", payload,
         kRoundsPerRepetition, kBurst);
  printf("%4s %12s %20s %20s %10s %10s\n", "rep", kVariantNames[0], kVariantNames[1],
         kVariantNames[2], "off/raw", "on/raw");
  for (int rep = 0; rep < kRepetitions; ++rep) {
    const Repetition r = runRepetition(comparison);
    ratiosOff.push_back(r.medianNs[kWrapperTracingOff] / r.medianNs[kRawSend]);
    ratiosOn.push_back(r.medianNs[kWrapperTracingOn] / r.medianNs[kRawSend]);
    printf("%4d %12.1f %20.1f %20.1f %9.3fx %9.3fx\n", rep + 1, r.medianNs[kRawSend],
           r.medianNs[kWrapperTracingOff], r.medianNs[kWrapperTracingOn], ratiosOff.back(),
           ratiosOn.back());
  }
  const PayloadResult result{payload, median(ratiosOff), median(ratiosOn)};
  printf("%4s %54s %9.3fx %9.3fx\n", "med", "", result.ratioOff, result.ratioOn);
  if (comparison.failures() != 0) {
    printf("warning: %ld short sends or lost datagrams\n", comparison.failures());
  }
  return result;
}

void reportGoal(const char* what, double goal, const std::vector<PayloadResult>& results,
                double PayloadResult::*ratio) {
  bool holds = true;
  printf("goal: %s within %.2fx:", what, goal);
  for (const PayloadResult& result : results) {
    printf(" %zu B %.3fx", result.payload, result.*ratio);
    holds = holds && result.*ratio > 0 && result.*ratio <= goal;
  }
  printf(" -> %s\n", holds ? "holds" : "DOES NOT HOLD");
}

}  // namespace

int main() {
  quorin_log_set_sink(discardLog, nullptr);
  quorin_trace_set_sink(discardMarker, nullptr);
  std::vector<PayloadResult> results;
  for (size_t payload : {size_t{64}, size_t{1200}}) results.push_back(measurePayload(payload));
  printf("\n");
  reportGoal("writeSock, tracing off, against raw sendto", kGoalTracingOff, results,
             &PayloadResult::ratioOff);
  reportGoal("writeSock, video tracing on, against raw sendto", kGoalTracingOn, results,
             &PayloadResult::ratioOn);
  return 0;
}
