// SPDX-License-Identifier: Apache-2.0
// The HTTP endpoint a Prometheus server scrapes: GET /metrics answered with
// the text a callback renders, every other request with 404. A probe may be
// left running where strangers reach it, so the server is built to be
// cheap to them: it listens only on the address it is given (no name is
// looked up), serves a fixed number of connections at once on threads of
// its own with a short queue behind them (further connections wait in the
// kernel's backlog, then are refused by it), reads and writes each within a
// timeout, takes one request per connection, and no request body. The
// worst a stranger can do is keep the scraper waiting; the measurement
// itself never waits for it. The HTTP itself is the packaged library's.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_METRICS_SERVER_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_METRICS_SERVER_H

#include "session/endpoint.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace rtp_probe {

struct MetricsServerSettings {
  size_t threads = 2;  // Connections served at once.
  size_t queued = 4;   // Accepted connections waiting for a thread.
  // For each read and each write of a connection, once its request began;
  // a connection that sends nothing is closed after a second.
  std::chrono::milliseconds timeout{2000};
};

class MetricsServer {
 public:
  // The body of a scrape; called on the server's threads, one at a time.
  using Render = std::function<std::string()>;

  // Listens on `where` (port 0: any free one) and serves until destroyed.
  // Nothing, with the reason in `problem`, when it cannot listen there.
  static std::unique_ptr<MetricsServer> start(const Endpoint& where, Render render,
                                              const MetricsServerSettings& settings,
                                              std::string* problem);
  // Stops listening and waits for the connections being served.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Where it listens, with the port it got.
  const Endpoint& local() const { return mLocal; }

 private:
  struct Http;
  MetricsServer();

  Endpoint mLocal;
  std::unique_ptr<Http> mHttp;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_METRICS_SERVER_H
