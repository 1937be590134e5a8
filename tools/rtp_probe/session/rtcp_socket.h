// SPDX-License-Identifier: Apache-2.0
// RTCP on a UDP socket of the probe's own, unconnected so that it hears
// reports from any address and can answer each where it came from. A thread
// of its own receives.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_RTCP_SOCKET_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_RTCP_SOCKET_H

#include "session/rtcp_transport.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace rtp_probe {

class RtcpSocket : public RtcpTransport {
 public:
  // Bound to `local` (port 0: any), marked with `typeOfService`; a send that
  // names no address goes to `peer`. Nothing, with the reason in `problem`,
  // when the socket cannot be had.
  static std::unique_ptr<RtcpSocket> open(const Endpoint& local, std::optional<Endpoint> peer,
                                          int typeOfService, std::string* problem);
  ~RtcpSocket() override;

  void start(Receiver receiver) override;
  void stop() override;
  bool send(const std::vector<uint8_t>& compound, const std::optional<Endpoint>& to) override;
  bool sharesRtpSocket() const override { return false; }

  Endpoint localEndpoint() const;

 private:
  RtcpSocket(int fd, int wake, std::optional<Endpoint> peer);
  void receiveUntilStopped(const Receiver& receiver);
  // Reads what is queued, up to a batch, and gives each its arrival time.
  void drain(const Receiver& receiver, std::vector<uint8_t>& buffer);

  int mFd;
  int mWake;  // An eventfd that stop() writes.
  std::optional<Endpoint> mPeer;
  std::thread mThread;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_RTCP_SOCKET_H
