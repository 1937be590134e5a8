// Receive path costs against their floors, measured in the same run:
//   1. receiver CPU per datagram (64 and 1200 bytes) against a plain blocking
//      recv loop draining the same kind of pre-filled loopback queue;
//   2. stop latency of a thread waiting on a quiet socket against a bare
//      "set flag, write one byte, join" of a thread blocked in poll;
//   3. descriptors, threads and resident memory across many start/stop
//      cycles and many datagrams.
// Usage: receive_bench [--quick] [--reps N]
#include <SocketWrapper.h>

#include <quorin/log_sink.h>

#include "support/compare_measure.h"
#include "support/udp_flood.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using quorin::bench::LoopbackReceiver;
using quorin::bench::UdpFlood;

struct Options {
  int reps = 7;
  size_t queued = 4000;
  int stops = 1000;
  int cycles = 10000;
  size_t flowDatagrams = 1000000;
};

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) {
      options.reps = 3;
      options.queued = 2000;
      options.flowDatagrams = 200000;
    } else if (strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      options.reps = std::max(1, atoi(argv[++i]));
    } else {
      fprintf(stderr, "usage: %s [--quick] [--reps N]\n", argv[0]);
      exit(2);
    }
  }
  return options;
}

// The library logs a few lines per start and stop; what the platform does
// with them is not the library's cost.
void discardLine(void*, int, const char*, const char*) {}

double threadCpuNs() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  return values[index];
}

void printGoal(const char* goal, double ratio, double limit) {
  printf("GOAL %-58s ratio %.2f (limit %.2f): %s\n", goal, ratio, limit,
         ratio <= limit ? "HOLDS" : "DOES NOT HOLD");
}

constexpr int kReceiveBufferBytes = 64 << 20;
constexpr size_t kMtu = 4096;

// ---------------------------------------------------------------------------
// 1. Receiver CPU per datagram.

// CPU of the receiving thread over the datagrams after the first, per
// datagram. The loop runs on a thread of its own, as the receive thread does,
// so that neither finds the queued datagrams warm in the filling core's cache.
double plainRecvLoopNs(size_t size, size_t wanted) {
  LoopbackReceiver receiver(AF_INET, kReceiveBufferBytes);
  UdpFlood flood(AF_INET, receiver.port());
  const size_t queued = flood.fillQueue(receiver, wanted, size);
  double perDatagram = 0;
  std::thread loop([&] {
    std::vector<uint8_t> buffer(kMtu);
    recv(receiver.fd(), buffer.data(), buffer.size(), 0);
    const double start = threadCpuNs();
    for (size_t i = 1; i < queued; ++i) recv(receiver.fd(), buffer.data(), buffer.size(), 0);
    perDatagram = (threadCpuNs() - start) / static_cast<double>(queued - 1);
  });
  loop.join();
  return perDatagram;
}

struct CpuProbe {
  size_t expected = 0;
  std::atomic<size_t> seen{0};
  double startNs = 0;
  double endNs = 0;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
};

int probeDatagram(void* cookie, const android::sp<android::ABuffer>&) {
  auto* probe = static_cast<CpuProbe*>(cookie);
  const size_t seen = probe->seen.fetch_add(1, std::memory_order_relaxed) + 1;
  if (seen == 1) probe->startNs = threadCpuNs();
  if (seen == probe->expected) {
    probe->endNs = threadCpuNs();
    std::lock_guard<std::mutex> lock(probe->mutex);
    probe->finished = true;
    probe->done.notify_all();
  }
  return 0;
}

// The wrapper adopts a socket like the floor's, connected back to the sender.
android::sp<SocketWrapper> adopt(const LoopbackReceiver& receiver, const UdpFlood& flood) {
  Sock_param param;
  memset(&param, 0, sizeof(param));
  param.protocol_version = 0;
  param.sockfd = receiver.fd();
  param.isBlock = true;
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  memcpy(param.local_ip, &loopback, 4);
  memcpy(param.peer_ip, &loopback, 4);
  param.local_port = receiver.port();
  param.peer_port = flood.localPort();
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  wrapper->setParam(param);
  return wrapper;
}

double wrapperReceiveNs(size_t size, size_t wanted) {
  LoopbackReceiver receiver(AF_INET, kReceiveBufferBytes);
  UdpFlood flood(AF_INET, receiver.port());
  android::sp<SocketWrapper> wrapper = adopt(receiver, flood);
  CpuProbe probe;
  probe.expected = flood.fillQueue(receiver, wanted, size);
  wrapper->setRxCallBack(&probe, probeDatagram);
  {
    std::unique_lock<std::mutex> lock(probe.mutex);
    probe.done.wait_for(lock, std::chrono::seconds(10), [&] { return probe.finished; });
  }
  wrapper->setRxCallBack(nullptr, nullptr);
  if (!probe.finished) {
    fprintf(stderr, "wrapper received %zu of %zu datagrams\n", probe.seen.load(), probe.expected);
    exit(1);
  }
  return (probe.endNs - probe.startNs) / static_cast<double>(probe.expected - 1);
}

bool receiverCpuSection(const Options& options) {
  printf("\n== Receiver CPU per datagram (%zu queued, %d reps, median) ==\n", options.queued,
         options.reps);
  printf("%-8s %14s %14s %8s\n", "size", "recv loop ns", "wrapper ns", "ratio");
  bool holds = true;
  for (size_t size : {size_t{64}, size_t{1200}}) {
    std::vector<double> floor;
    std::vector<double> wrapper;
    for (int rep = 0; rep < options.reps; ++rep) {
      floor.push_back(plainRecvLoopNs(size, options.queued));
      wrapper.push_back(wrapperReceiveNs(size, options.queued));
    }
    const double ratio = median(wrapper) / median(floor);
    printf("%-8zu %14.0f %14.0f %8.2f\n", size, median(floor), median(wrapper), ratio);
    char goal[80];
    snprintf(goal, sizeof(goal), "receiver CPU, %zu-byte datagrams, within 1.3x of recv", size);
    printGoal(goal, ratio, 1.3);
    holds = holds && ratio <= 1.3;
  }
  return holds;
}

// ---------------------------------------------------------------------------
// 2. Stop latency.

std::set<pid_t> threadIds() {
  std::set<pid_t> ids;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ids.insert(static_cast<pid_t>(atoi(entry->d_name)));
  }
  closedir(dir);
  return ids;
}

// Returns once a thread not in `before` is blocked in poll (or after 2 s).
void waitForNewThreadInPoll(const std::set<pid_t>& before) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    for (pid_t tid : threadIds()) {
      if (before.count(tid) == 0 && quorin::bench::compare::sleepsInPoll(tid)) return;
    }
    std::this_thread::yield();
  }
}

double elapsedNs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - since).count();
}

int ignoreDatagram(void*, const android::sp<android::ABuffer>&) { return 0; }

// One stop of a receive thread that waits on a quiet socket.
double wrapperStopNs(SocketWrapper& wrapper) {
  const std::set<pid_t> before = threadIds();
  wrapper.setRxCallBack(nullptr, ignoreDatagram);
  waitForNewThreadInPoll(before);
  const auto start = std::chrono::steady_clock::now();
  wrapper.setRxCallBack(nullptr, nullptr);
  return elapsedNs(start);
}

struct BareWaiter {
  int socketFd;
  int pipeEnds[2];
  std::atomic<bool> running{true};
};

void* bareWait(void* argument) {
  auto* waiter = static_cast<BareWaiter*>(argument);
  char scratch[80];
  while (waiter->running.load()) {
    pollfd waitSet[2] = {{waiter->socketFd, POLLIN, 0}, {waiter->pipeEnds[0], POLLIN, 0}};
    if (poll(waitSet, 2, 500) > 0 && (waitSet[1].revents & POLLIN)) {
      if (read(waiter->pipeEnds[0], scratch, sizeof(scratch)) < 0) break;
    }
  }
  return nullptr;
}

// The floor: a thread blocked in poll on a socket and a pipe, stopped by
// setting its flag, writing one byte and joining it.
double bareStopNs(BareWaiter& waiter) {
  waiter.running = true;
  const std::set<pid_t> before = threadIds();
  pthread_t thread;
  pthread_create(&thread, nullptr, bareWait, &waiter);
  waitForNewThreadInPoll(before);
  const auto start = std::chrono::steady_clock::now();
  waiter.running = false;
  if (write(waiter.pipeEnds[1], "\n", 1) != 1) exit(1);
  pthread_join(thread, nullptr);
  return elapsedNs(start);
}

bool stopLatencySection(const Options& options) {
  printf("\n== Stop latency of a waiting thread (%d stops each, interleaved) ==\n", options.stops);
  LoopbackReceiver bareSocket(AF_INET, 0);
  BareWaiter waiter;
  waiter.socketFd = bareSocket.fd();
  if (pipe(waiter.pipeEnds) != 0) exit(1);
  LoopbackReceiver receiver(AF_INET, 0);
  UdpFlood quietPeer(AF_INET, receiver.port());
  android::sp<SocketWrapper> quiet = adopt(receiver, quietPeer);
  std::vector<double> bare;
  std::vector<double> wrapper;
  for (int i = 0; i < options.stops; ++i) {
    bare.push_back(bareStopNs(waiter));
    wrapper.push_back(wrapperStopNs(*quiet));
  }
  close(waiter.pipeEnds[0]);
  close(waiter.pipeEnds[1]);
  printf("%-34s %12s %12s\n", "", "median us", "p99 us");
  printf("%-34s %12.1f %12.1f\n", "set flag, write byte, join (poll)", median(bare) / 1e3,
         percentile(bare, 0.99) / 1e3);
  printf("%-34s %12.1f %12.1f\n", "SocketWrapper stop", median(wrapper) / 1e3,
         percentile(wrapper, 0.99) / 1e3);
  const double ratio = percentile(wrapper, 0.99) / percentile(bare, 0.99);
  printf("p99 ratio %.2f, median ratio %.2f\n", ratio, median(wrapper) / median(bare));
  printGoal("stop latency p99 within 2x of a bare wake-up and join", ratio, 2.0);
  return ratio <= 2.0;
}

// ---------------------------------------------------------------------------
// 3. Resources.

int countEntries(const char* path) {
  DIR* dir = opendir(path);
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

long residentKb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    long value = 0;
    if (key == "VmRSS:" && status >> value) return value;
  }
  return -1;
}

struct Footprint {
  int descriptors;
  int threads;
  long rssKb;
};

Footprint footprint() {
  return {countEntries("/proc/self/fd"), countEntries("/proc/self/task"), residentKb()};
}

void printFootprint(const char* what, const Footprint& before, const Footprint& after) {
  printf("%-32s fds %d -> %d, threads %d -> %d, RSS %ld -> %ld kB\n", what, before.descriptors,
         after.descriptors, before.threads, after.threads, before.rssKb, after.rssKb);
}

bool startStopCycles(int cycles) {
  LoopbackReceiver receiver(AF_INET, 0);
  UdpFlood quietPeer(AF_INET, receiver.port());
  android::sp<SocketWrapper> wrapper = adopt(receiver, quietPeer);
  for (int i = 0; i < 100; ++i) {  // warm-up: thread stacks and allocator caches
    wrapper->setRxCallBack(nullptr, ignoreDatagram);
    wrapper->setRxCallBack(nullptr, nullptr);
  }
  const Footprint before = footprint();
  for (int i = 0; i < cycles; ++i) {
    wrapper->setRxCallBack(nullptr, ignoreDatagram);
    wrapper->setRxCallBack(nullptr, nullptr);
  }
  const Footprint after = footprint();
  char what[64];
  snprintf(what, sizeof(what), "%d start/stop cycles", cycles);
  printFootprint(what, before, after);
  const bool holds = after.descriptors == before.descriptors && after.threads == before.threads &&
                     after.rssKb - before.rssKb < 1024;
  printf("GOAL %-58s %s\n", "no descriptor, thread or memory left after the cycles",
         holds ? "HOLDS" : "DOES NOT HOLD");
  return holds;
}

struct Counter {
  std::atomic<size_t> seen{0};
};

int countDatagram(void* cookie, const android::sp<android::ABuffer>&) {
  static_cast<Counter*>(cookie)->seen.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Fills the queue, waits until the wrapper has taken all of it, repeats.
size_t pumpBatches(UdpFlood& flood, const LoopbackReceiver& receiver, Counter& counter,
                   size_t total) {
  const size_t start = counter.seen.load();
  size_t expected = start;
  while (expected - start < total) {
    expected += flood.fillQueue(receiver, 4000, 64);
    while (counter.seen.load() < expected) std::this_thread::yield();
  }
  return expected - start;
}

bool datagramFlow(size_t total) {
  LoopbackReceiver receiver(AF_INET, kReceiveBufferBytes);
  UdpFlood flood(AF_INET, receiver.port());
  android::sp<SocketWrapper> wrapper = adopt(receiver, flood);
  Counter counter;
  wrapper->setRxCallBack(&counter, countDatagram);
  pumpBatches(flood, receiver, counter, 20000);
  const Footprint before = footprint();
  const size_t delivered = pumpBatches(flood, receiver, counter, total);
  const Footprint after = footprint();
  wrapper->setRxCallBack(nullptr, nullptr);
  char what[64];
  snprintf(what, sizeof(what), "%zu datagrams", delivered);
  printFootprint(what, before, after);
  const bool holds = after.rssKb - before.rssKb < 1024;
  printf("GOAL %-58s %s\n", "memory flat over the datagrams", holds ? "HOLDS" : "DOES NOT HOLD");
  return holds;
}

bool resourceSection(const Options& options) {
  printf("\n== Resources ==\n");
  const bool cycles = startStopCycles(options.cycles);
  const bool flow = datagramFlow(options.flowDatagrams);
  return cycles && flow;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  quorin_log_set_sink(discardLine, nullptr);
  const bool cpu = receiverCpuSection(options);
  const bool stop = stopLatencySection(options);
  const bool resources = resourceSection(options);
  quorin_log_set_sink(nullptr, nullptr);
  printf("\n%s\n", cpu && stop && resources ? "All goals hold." : "Some goals do not hold.");
  return 0;
}
