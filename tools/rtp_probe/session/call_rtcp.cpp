// SPDX-License-Identifier: Apache-2.0
#include "session/call_rtcp.h"

namespace rtp_probe {
namespace {

// A call's receiver tracks the far end's stream and few strays.
constexpr size_t kRtcpSources = 4;

// The link owns the socket through its wrapper, so the descriptor is read back from the parameters
// in force.
int socketOf(SocketWrapper& wrapper) {
  Sock_param inForce;
  wrapper.getParam(&inForce);
  return inForce.sockfd;
}

}  // namespace

// One session's share of the socket's RTCP: its own receiver, which its own
// stop ends, and sends through the one transport.
class CallRtcp::Branch : public RtcpTransport {
 public:
  explicit Branch(RtcpTransport& shared) : mShared(shared) {}

  void start(Receiver receiver) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mReceiver = std::move(receiver);
  }
  void stop() override {
    std::lock_guard<std::mutex> lock(mMutex);
    mReceiver = nullptr;
  }
  // Takes no lock, so a receiver can answer from within deliver(), which holds mMutex.
  bool send(const std::vector<uint8_t>& compound, const std::optional<Endpoint>& to) override {
    return mShared.send(compound, to);
  }
  bool sharesRtpSocket() const override { return true; }

  void deliver(const uint8_t* data, size_t size, const std::optional<Endpoint>& from,
               int64_t arrivalNs) {
    // The receiver runs with the lock held, so it must not call start() or stop() on its own
    // branch: the mutex is not recursive and the thread would wait for itself.
    std::lock_guard<std::mutex> lock(mMutex);
    if (mReceiver) mReceiver(data, size, from, arrivalNs);
  }

 private:
  RtcpTransport& mShared;
  std::mutex mMutex;  // Keeps stop() from returning while the receiver runs.
  Receiver mReceiver;
};

// Both sessions share the one transport of the socket, yet each sets and clears a receiver of its
// own; the branches let one stop without cutting off the other. mMuxed is declared ahead of the
// branches because they keep a reference to it.
CallRtcp::CallRtcp(CallLink& link, const Endpoint& farEnd, double intervalSeconds)
    : mLink(link),
      mFarEnd(farEnd),
      mIntervalSeconds(intervalSeconds),
      mMuxed(link.wrapper(), socketOf(link.wrapper()), /*connected=*/true),
      mSendingBranch(std::make_unique<Branch>(mMuxed)),
      mReceivingBranch(std::make_unique<Branch>(mMuxed)) {
  link.receiver().passRtcpTo([this](const uint8_t* data, size_t size,
                                    const std::optional<Endpoint>& from,
                                    int64_t arrivalNs) { deliver(data, size, from, arrivalNs); });
}

// The sessions go before the branches they send through.
CallRtcp::~CallRtcp() {
  mSending.reset();
  mReceiving.reset();
}

void CallRtcp::deliver(const uint8_t* data, size_t size, const std::optional<Endpoint>& from,
                       int64_t arrivalNs) {
  // Nothing is sorted here: both branches get the same bytes, and a side that has not started or
  // has stopped drops them.
  mSendingBranch->deliver(data, size, from, arrivalNs);
  mReceivingBranch->deliver(data, size, from, arrivalNs);
}

void CallRtcp::startSending(const SendPlan& plan, const RtpSender& sender, PeriodicJobs& jobs) {
  // A second call is ignored, its plan and sender included.
  if (mSending) return;
  mSending =
      std::make_unique<SenderSession>(*mSendingBranch, plan, sender, mFarEnd, mIntervalSeconds);
  mSending->start(jobs);
}

void CallRtcp::startReceiving(PeriodicJobs& jobs) {
  if (mReceiving) return;
  mReceiving = std::make_unique<ReceiverSession>(*mReceivingBranch, mLink.receiver(), mFarEnd,
                                                 kRtcpSources, mIntervalSeconds);
  mReceiving->start(jobs);
}

void CallRtcp::finish(const StopSignal& stop) {
  // Either session may be missing: a call with media one way starts only one.
  if (mSending) mSending->finish(stop);
  if (mReceiving) mReceiving->finish();
}

RtcpSummary CallRtcp::sendingSummary() const {
  // An end that sent no media reports default figures, not an error.
  return mSending ? mSending->summary() : RtcpSummary();
}

}  // namespace rtp_probe
