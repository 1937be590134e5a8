// SPDX-License-Identifier: Apache-2.0
// RTCP on the RTP socket (RFC 5761): received by whoever reads that socket
// and hands the RTCP datagrams over, with the sender's address where the
// library records it (rx-source); sent with writeSock on a connected socket,
// or on an unconnected one to the address a sender's reports came from.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_MUXED_RTCP_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_MUXED_RTCP_H

#include <SocketWrapper.h>

#include "session/rtcp_transport.h"

#include <atomic>
#include <mutex>

namespace rtp_probe {

class MuxedRtcp : public RtcpTransport {
 public:
  // `fd`: the wrapper's socket; `connected` when the library connected it to
  // its peer.
  MuxedRtcp(SocketWrapper& wrapper, int fd, bool connected)
      : mWrapper(wrapper), mFd(fd), mConnected(connected) {}

  void start(Receiver receiver) override;
  void stop() override;
  // On a connected socket `to` is ignored; on an unconnected one it is needed.
  bool send(const std::vector<uint8_t>& compound, const std::optional<Endpoint>& to) override;
  bool sharesRtpSocket() const override { return true; }

  // An RTCP datagram that arrived on the RTP socket, from its reader's thread.
  void deliver(const uint8_t* data, size_t size, const std::optional<Endpoint>& from,
               int64_t arrivalNs);
  // For a socket that nothing else reads: receives on it and delivers its
  // RTCP. Stop with setRxCallBack(nullptr, nullptr) before this goes away.
  // Returns setRxCallBack's result: 0, or a negated errno.
  int readFrom(SocketWrapper& wrapper);
  // Datagrams that writeSock took, for the run's count of what its socket sent.
  uint64_t sent() const { return mSent.load(std::memory_order_relaxed); }

 private:
  static int onDatagram(void* cookie, const android::sp<android::ABuffer>& buffer);

  SocketWrapper& mWrapper;
  const int mFd;
  const bool mConnected;
  std::mutex mMutex;  // Keeps stop() from returning while the receiver runs.
  Receiver mReceiver;
  std::atomic<uint64_t> mSent{0};
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_MUXED_RTCP_H
