// SPDX-License-Identifier: Apache-2.0
// What a run of rtp-probe was asked to do, after the command line was checked.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_PROBE_OPTIONS_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_PROBE_OPTIONS_H

#include "report/probe_mode.h"
#include "session/endpoint.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtp_probe {

struct ProbeOptions {
  ProbeMode mode = ProbeMode::kLoopback;
  std::optional<Endpoint> local;
  std::optional<Endpoint> peer;
  bool ipv6 = false;  // Loopback run over ::1; with send or recv, IPv6 addresses only.

  // Packets to send, or to receive before a receiver ends; 0 = no limit.
  uint64_t count = 0;
  // Seconds after which the run ends; 0 = no limit.
  double durationSeconds = 0;
  double rate = 2000;  // Packets per second; frames per second with --frame.
  uint32_t size = 1200;
  // Packets per frame, sent together at each tick of the rate; 0 = single
  // packets.
  uint32_t framePackets = 0;

  uint32_t dscp = 46;
  std::optional<uint32_t> ecn;  // ECN codepoint of sent packets; none = the library's default.
  uint32_t cos = 0;
  std::string ifname;
  int32_t sndbuf = 0;
  int32_t rcvbuf = 0;
  bool blocking = false;
  bool gro = false;  // recv: coalesced receive (the library's setRxGro).

  // RTCP of send and recv: on the RTP port + 1, or on the RTP port itself.
  bool rtcp = true;
  bool rtcpMux = false;
  bool extendedReports = true;  // RTCP XR (RFC 3611) in the compounds, unless --no-xr.
  double rtcpIntervalSeconds = 1;

  // Streams tracked one by one; the rest are counted together. 0: the
  // run's own default (cli/probe_limits.h).
  uint32_t maxStreams = 0;
  std::vector<std::string> clockRates;        // "PT=HZ", as given.
  std::vector<std::string> codecImpairments;  // "PT=IE,BPL", as given.
  // The playout delays lateness is counted at; empty: 20, 50, 100 and 200 ms.
  std::vector<uint32_t> playoutMs;

  // analyze: the capture file, and the RTP ports whose datagrams it takes
  // (none: every UDP datagram).
  std::string capturePath;
  std::vector<uint16_t> rtpPorts;

  // Where GET /metrics is served for Prometheus; none: nowhere.
  std::optional<Endpoint> metrics;
  // After the run, its final figures are served until a scrape fetched them,
  // for at most this long; 0: the run ends at once.
  double metricsLingerSeconds = 0;

  double intervalSeconds = 0;  // Interval lines; 0 = none.
  std::string csvPath;         // One line per received packet; empty = none.
  bool json = false;
  // The library's log: by default its warnings and errors echoed at most once
  // a second per message; --quiet none, --verbose every line; --log every
  // line to a file besides.
  bool quiet = false;
  bool verbose = false;
  std::string logPath;
  bool trace = false;  // Enables the video trace category, so sends emit markers.

  // call and serve.
  std::string serverText;  // call: HOST:PORT as given.
  std::string profile = "pcmu";
  double bitrateMbps = 2.5;  // Of the video profile.
  std::string direction = "both";
  std::string keyFile;
  uint32_t maxCalls = 16;
  double maxRateMbps = 20;
};

// The packets a sending run sends when neither --count nor --duration says.
constexpr uint64_t kDefaultCount = 5000;
// A call's length when --duration does not say.
constexpr double kDefaultCallSeconds = 10;

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_PROBE_OPTIONS_H
