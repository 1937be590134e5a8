// SPDX-License-Identifier: Apache-2.0
#include "cli/option_rules.h"

#include "cli/option_checks.h"
#include "cli/probe_limits.h"
#include "stats/playout_lateness.h"

#include <sys/socket.h>

#include <cmath>
#include <string>
#include <vector>

namespace rtp_probe {
namespace {

// A name takes the family the other endpoint is written in, or IPv6 under
// --ipv6, so that both ends of a socket can be of one family.
int preferredFamilyOf(const ProbeOptions& options, const std::string& localText,
                      const std::string& peerText) {
  const auto v6 = [](const std::string& text) { return !text.empty() && text.front() == '['; };
  return options.ipv6 || v6(localText) || v6(peerText) ? AF_INET6 : AF_INET;
}

// Looks the endpoint up (empty text: not given). Returns the one-line reason
// it cannot be used, or an empty text.
std::string resolveOption(const char* name, const std::string& text, int preferredFamily,
                          std::optional<Endpoint>* endpoint) {
  endpoint->reset();
  if (text.empty()) return std::string();
  std::string problem;
  *endpoint = resolveEndpoint(text, preferredFamily, &problem);
  if (*endpoint) return std::string();
  return std::string(name) + ": " + inQuotes(text) + ": " + problem;
}

std::string checkRequired(const ProbeOptions& options) {
  if (options.mode == ProbeMode::kSend && !options.peer) return "--peer is required";
  if (options.mode == ProbeMode::kReceive && !options.local) return "--local is required";
  if (options.mode == ProbeMode::kServe && !options.local) return "--local is required";
  return std::string();
}

// Options that ask for opposite things.
std::string checkConflicts(const ProbeOptions& options) {
  // The mux needs RTCP to carry.
  if (options.rtcpMux && !options.rtcp) return "--rtcp-mux: cannot be given with --no-rtcp";
  if (options.verbose && options.quiet) return "--verbose: cannot be given with --quiet";
  if (options.metricsLingerSeconds > 0 && !options.metrics) {
    return "--metrics-linger: needs --metrics";
  }
  return std::string();
}

// Both ends of one socket are of one family, IPv6 when --ipv6 says so.
std::string checkFamilies(const ProbeOptions& options, const std::string& localText,
                          const std::string& peerText) {
  if (options.local && options.peer && options.local->family != options.peer->family) {
    return "--peer: " + inQuotes(peerText) + " is not of the family of --local " +
           inQuotes(localText);
  }
  if (!options.ipv6) return std::string();
  const auto notIpv6 = [](const std::string& text) {
    return namesHost(text) ? " has no IPv6 address" : " is an IPv4 address";
  };
  if (options.local && options.local->family != AF_INET6) {
    return "--ipv6: --local " + inQuotes(localText) + notIpv6(localText);
  }
  if (options.peer && options.peer->family != AF_INET6) {
    return "--ipv6: --peer " + inQuotes(peerText) + notIpv6(peerText);
  }
  return std::string();
}

// RTCP takes the port above each RTP port unless it shares the RTP port.
std::string checkRtcpPorts(const ProbeOptions& options, const std::string& localText,
                           const std::string& peerText) {
  const bool sessionRun = options.mode == ProbeMode::kSend || options.mode == ProbeMode::kReceive;
  if (!sessionRun || !options.rtcp) return std::string();
  if (options.rtcpMux) return std::string();
  const char* const advice = " leaves no port above it for RTCP (use --rtcp-mux or --no-rtcp)";
  if (options.local && options.local->port == 65535)
    return "--local: " + inQuotes(localText) + advice;
  if (options.peer && options.peer->port == 65535) return "--peer: " + inQuotes(peerText) + advice;
  return std::string();
}

// Each delay is a key of late_at_playout: once each, and few enough to read.
std::string checkPlayoutDelays(const ProbeOptions& options) {
  const std::vector<uint32_t>& delays = options.playoutMs;
  if (delays.size() > kMaxPlayoutDelays) {
    return "--playout-ms: " + std::to_string(delays.size()) + " delays given, at most " +
           std::to_string(kMaxPlayoutDelays) + " are counted";
  }
  for (size_t i = 0; i < delays.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (delays[i] == delays[j]) {
        return "--playout-ms: " + std::to_string(delays[i]) + " given twice";
      }
    }
  }
  return std::string();
}

double packetsPerSecond(const ProbeOptions& options) {
  return options.rate * (options.framePackets > 0 ? options.framePackets : 1);
}

// A sending run ends after --count packets or --duration seconds; its packet
// rate and its length must stay within the limits.
std::string planSendingRun(ProbeOptions* options) {
  if (options->mode == ProbeMode::kReceive || options->mode == ProbeMode::kAnalyze ||
      options->mode == ProbeMode::kServe) {
    return std::string();
  }
  if (options->mode == ProbeMode::kCall) {
    if (options->durationSeconds == 0) options->durationSeconds = kDefaultCallSeconds;
    std::string problem;
    // The server's name takes the family of --local, IPv4 without it.
    const int family = options->local ? options->local->family : AF_INET;
    options->peer = resolveEndpoint(options->serverText, family, &problem);
    if (!options->peer) return inQuotes(options->serverText) + ": " + problem;
    if (options->local && options->local->family != options->peer->family) {
      return "--local: not of the family of " + inQuotes(options->serverText);
    }
    return std::string();
  }
  const double rate = packetsPerSecond(*options);
  if (rate > kMaxPacketRate) {
    return "--frame: " + std::to_string(options->framePackets) + " packets at --rate " +
           numberText(options->rate) + " exceed " + numberText(kMaxPacketRate) + " packets/s";
  }
  if (options->count == 0) {
    options->count = options->durationSeconds > 0
                         ? static_cast<uint64_t>(std::ceil(options->durationSeconds * rate))
                         : kDefaultCount;
  }
  const double seconds = static_cast<double>(options->count) / rate;
  if (seconds > kMaxDurationSeconds && options->durationSeconds == 0) {
    return "--count: " + std::to_string(options->count) + " packets at " + numberText(rate) +
           " packets/s take longer than " + numberText(kMaxDurationSeconds) + " seconds";
  }
  return std::string();
}

}  // namespace

std::string completeOptions(const std::string& localText, const std::string& peerText,
                            ProbeOptions* options) {
  const int family = preferredFamilyOf(*options, localText, peerText);
  std::string problem = resolveOption("--local", localText, family, &options->local);
  if (problem.empty()) problem = resolveOption("--peer", peerText, family, &options->peer);
  if (problem.empty()) problem = checkRequired(*options);
  if (problem.empty()) problem = checkConflicts(*options);
  if (problem.empty()) problem = checkFamilies(*options, localText, peerText);
  if (problem.empty()) problem = checkRtcpPorts(*options, localText, peerText);
  if (problem.empty()) problem = checkPlayoutDelays(*options);
  if (problem.empty()) problem = planSendingRun(options);
  return problem;
}

}  // namespace rtp_probe
