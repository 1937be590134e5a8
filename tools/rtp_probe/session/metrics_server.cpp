// SPDX-License-Identifier: Apache-2.0
#include "session/metrics_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace rtp_probe {
namespace {

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
// A scrape carries no body; anything longer than this is refused unread.
constexpr size_t kMaxRequestBody = 1024;

// The library's own pool queues every accepted connection without bound.
// This one has a fixed number of threads and makes the listening thread wait
// while its queue is full, so that connections beyond it stay in the
// kernel's backlog, which is bounded too.
class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool(size_t threads, size_t queued) : mQueued(std::max<size_t>(queued, 1)) {
    for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
      mThreads.emplace_back([this] { work(); });
    }
  }
  ~BoundedPool() override { stopAndJoin(); }
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  void enqueue(std::function<void()> job) override {
    std::unique_lock<std::mutex> lock(mMutex);
    mRoom.wait(lock, [this] { return mJobs.size() < mQueued; });
    mJobs.push_back(std::move(job));
    mWork.notify_one();
  }

  // Serves what was queued, then joins the threads.
  void shutdown() override { stopAndJoin(); }

 private:
  void stopAndJoin() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mShutdown = true;
    }
    mWork.notify_all();
    for (std::thread& thread : mThreads) {
      if (thread.joinable()) thread.join();
    }
  }

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mMutex);
        mWork.wait(lock, [this] { return mShutdown || !mJobs.empty(); });
        if (mJobs.empty()) return;
        job = std::move(mJobs.front());
        mJobs.pop_front();
      }
      mRoom.notify_one();
      job();
    }
  }

  const size_t mQueued;
  std::mutex mMutex;
  std::condition_variable mWork;
  std::condition_variable mRoom;
  std::deque<std::function<void()>> mJobs;
  bool mShutdown = false;
  std::vector<std::thread> mThreads;
};

std::string hostText(const Endpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(endpoint.family, endpoint.address, text, sizeof(text));
  return text;
}

}  // namespace

struct MetricsServer::Http {
  httplib::Server server;
  std::thread listener;
  std::atomic<bool> ended{false};
};

MetricsServer::MetricsServer() : mHttp(std::make_unique<Http>()) {}

std::unique_ptr<MetricsServer> MetricsServer::start(const Endpoint& where, Render render,
                                                    const MetricsServerSettings& settings,
                                                    std::string* problem) {
  std::unique_ptr<MetricsServer> metrics(new MetricsServer());
  httplib::Server& server = metrics->mHttp->server;
  const size_t threads = settings.threads;
  const size_t queued = settings.queued;
  server.new_task_queue = [threads, queued] { return new BoundedPool(threads, queued); };
  const auto timeout = settings.timeout;
  server.set_read_timeout(timeout);
  server.set_write_timeout(timeout);
  // A connection kept open would hold one of the few threads between scrapes;
  // one that says nothing holds it for this long (whole seconds only).
  server.set_keep_alive_max_count(1);
  server.set_keep_alive_timeout(1);
  // The library's default adds SO_REUSEPORT, which would let a second
  // process of the user's bind the same port and take half the scrapes.
  server.set_socket_options([](int fd) {
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.set_payload_max_length(kMaxRequestBody);
  server.set_address_family(where.family);
  auto body = std::make_shared<std::mutex>();
  server.Get("/metrics", [render = std::move(render), body](const httplib::Request&,
                                                            httplib::Response& response) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(*body);
      text = render();
    }
    response.set_content(text, kContentType);
  });

  // A numeric address only: the probe listens where it was told, and asks no
  // resolver about it.
  const std::string host = hostText(where);
  errno = 0;
  int port = where.port;
  bool bound;
  if (port == 0) {
    port = server.bind_to_any_port(host, AI_NUMERICHOST);
    bound = port > 0;
  } else {
    bound = server.bind_to_port(host, port, AI_NUMERICHOST);
  }
  if (!bound) {
    const int error = errno;
    *problem = "--metrics: cannot listen on " + formatEndpoint(where) +
               (error != 0 ? std::string(": ") + strerror(error) : std::string());
    return nullptr;
  }
  metrics->mLocal = where;
  metrics->mLocal.port = static_cast<uint16_t>(port);
  std::atomic<bool>& ended = metrics->mHttp->ended;
  metrics->mHttp->listener = std::thread([&server, &ended] {
    server.listen_after_bind();
    ended = true;
  });
  // Until it runs, a stop would be lost and the listener never end; it runs
  // at once, or ends at once when it cannot.
  while (!server.is_running() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server.is_running()) {
    *problem = "--metrics: the server on " + formatEndpoint(metrics->mLocal) + " did not start";
    return nullptr;
  }
  return metrics;
}

MetricsServer::~MetricsServer() {
  mHttp->server.stop();
  if (mHttp->listener.joinable()) mHttp->listener.join();
}

}  // namespace rtp_probe
