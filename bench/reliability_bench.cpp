// SPDX-License-Identifier: Apache-2.0
// Reliability at full size, printed with one line per goal rather than
// asserted: a paced stream of 100,000 datagrams per family with nothing lost,
// 10,000 start/stop cycles on a quiet socket and 10,000 under a flood,
// 1,000,000 datagrams through one object, and 1,000 object lives, each with
// the process's descriptors, threads and resident memory before and after;
// and what a stranger's empty datagrams cost the receive thread, against
// datagrams it delivers.
//
//   reliability_bench            the full run (about a minute)
//   reliability_bench --quick    a short run with a tenth of the counts

#include <SocketWrapper.h>

#include <android/log.h>
#include <quorin/log_sink.h>

#include "loopback/adopting_record.h"
#include "report/goal_report.h"
#include "testkit/address_family.h"
#include "testkit/data_usage.h"
#include "testkit/flood_sender.h"
#include "testkit/flood_thread.h"
#include "testkit/loopback_record.h"
#include "testkit/paced_stream.h"
#include "testkit/process_resources.h"
#include "testkit/udp_peer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using quorin::bench::GoalReport;
using quorin::testkit::Family;
using quorin::testkit::FloodSender;
using quorin::testkit::ProcessResources;
using quorin::testkit::UdpPeer;

struct Counts {
  uint32_t streamDatagrams = 100000;
  int cycles = 10000;
  size_t flowDatagrams = 1000000;
  int objects = 1000;
  size_t strangerDatagrams = 50000;
};

// Resident memory may grow by this much over a run before it counts as
// growing with the run (allocator caches, thread stacks reused).
constexpr long kRssSlackKiB = 1024;
constexpr int kFlowQueueBytes = 64 << 20;
constexpr size_t kFlowBatch = 4000;

// Keeps what the figures need from the log and drops the rest.
class LogTally {
 public:
  LogTally() { quorin_log_set_sink(sink, this); }
  ~LogTally() { quorin_log_set_sink(nullptr, nullptr); }
  quorin::testkit::DataUsage usageOf(int fd) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mUsage.find(fd);
    return found != mUsage.end() ? found->second : quorin::testkit::DataUsage{fd, -1, -1};
  }
  long errors() const { return mErrors.load(); }

 private:
  static void sink(void* context, int prio, const char*, const char* message) {
    auto* self = static_cast<LogTally*>(context);
    if (prio >= ANDROID_LOG_ERROR) self->mErrors.fetch_add(1);
    const auto usage = quorin::testkit::parseDataUsage(message);
    if (!usage.has_value()) return;
    std::lock_guard<std::mutex> lock(self->mMutex);
    self->mUsage[usage->fd] = *usage;
  }
  std::mutex mMutex;
  std::map<int, quorin::testkit::DataUsage> mUsage;
  std::atomic<long> mErrors{0};
};

std::string resourcesText(const ProcessResources& before, const ProcessResources& after) {
  char text[160];
  snprintf(text, sizeof(text), "descriptors %d -> %d, threads %d -> %d, RSS %+ld KiB",
           before.descriptors, after.descriptors, before.threads, after.threads,
           after.rssKiB - before.rssKiB);
  return text;
}

bool nothingLeftBehind(const ProcessResources& before, const ProcessResources& after) {
  return after.descriptors == before.descriptors && after.threads == before.threads &&
         after.rssKiB - before.rssKiB < kRssSlackKiB;
}

void runStream(Family family, uint32_t count, GoalReport& goals) {
  LogTally log;
  const ProcessResources before;
  quorin::testkit::PacedStream stream(family, count, 32);
  const quorin::testkit::StreamReport r = stream.run();
  const ProcessResources after;
  const auto sender = log.usageOf(r.senderFd);
  const auto receiver = log.usageOf(r.receiverFd);
  const bool complete = !r.stalled && r.sent == count && r.delivered == r.sent &&
                        r.mismatched == 0 && r.wrongSlot == 0 && sender.sent == r.bytesSent &&
                        receiver.received == r.bytesSent && sender.received == 0 &&
                        receiver.sent == 0;
  char figures[256];
  snprintf(figures, sizeof(figures),
           "%u sent, %u delivered, %u mismatched, %u wrong slots, %u write errors; bytes: "
           "stream %lld, logs %lld / %lld; %.0f datagrams/s; %s",
           r.sent, r.delivered, r.mismatched, r.wrongSlot, r.writeErrors, r.bytesSent, sender.sent,
           receiver.received, r.delivered / r.seconds, resourcesText(before, after).c_str());
  goals.addCheck(std::string("paced stream over ") + quorin::testkit::familyName(family) +
                     ": every datagram once, intact, in order, counted",
                 complete && nothingLeftBehind(before, after), figures);
}

struct Counter {
  std::atomic<uint64_t> seen{0};
};

int countDelivery(void* cookie, const android::sp<android::ABuffer>&) {
  static_cast<Counter*>(cookie)->seen.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

bool waitForDeliveries(const Counter& counter, uint64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (counter.seen.load() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Cycles on an adopted socket that any sender reaches. Under a flood most
// stops come before the new thread's first pass; every 100th waits until the
// thread is busy with the flood.
void runCycles(int cycles, bool flooded, GoalReport& goals) {
  LogTally log;
  UdpPeer socket(Family::kV4);
  socket.growReceiveBuffer(0);
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  wrapper->setParam(quorin::bench::adoptingRecord(socket.fd(), socket.family()));
  Counter counter;
  for (int i = 0; i < 100; ++i) {  // thread stacks and allocator caches
    wrapper->setRxCallBack(&counter, countDelivery);
    wrapper->setRxCallBack(nullptr, nullptr);
  }
  std::unique_ptr<quorin::testkit::FloodThread> flood;
  if (flooded) {
    // Counted once its socket is open: a first delivery shows that it is.
    flood = std::make_unique<quorin::testkit::FloodThread>(Family::kV4, socket.port(),
                                                           quorin::testkit::FloodSizes{200, 200});
    wrapper->setRxCallBack(&counter, countDelivery);
    waitForDeliveries(counter, 1);
    wrapper->setRxCallBack(nullptr, nullptr);
  }
  const ProcessResources before;
  const auto start = std::chrono::steady_clock::now();
  int busyStops = 0;
  for (int i = 0; i < cycles; ++i) {
    const uint64_t seen = counter.seen.load();
    wrapper->setRxCallBack(&counter, countDelivery);
    if (flooded && i % 100 == 0) busyStops += waitForDeliveries(counter, seen + 1) ? 1 : 0;
    wrapper->setRxCallBack(nullptr, nullptr);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const ProcessResources after;
  const uint64_t sent = flood ? flood->stop() : 0;
  char figures[256];
  snprintf(figures, sizeof(figures),
           "%.1f us each, %d of %d waited-for stops busy, %llu flooded, %llu delivered, %ld "
           "error lines; %s",
           seconds * 1e6 / cycles, busyStops, flooded ? cycles / 100 : 0,
           static_cast<unsigned long long>(sent),
           static_cast<unsigned long long>(counter.seen.load()), log.errors(),
           resourcesText(before, after).c_str());
  goals.addCheck(std::to_string(cycles) + " start/stop cycles " +
                     (flooded ? "under a flood" : "on a quiet socket") + " leave nothing behind",
                 nothingLeftBehind(before, after) && log.errors() == 0 &&
                     (!flooded || busyStops == cycles / 100),
                 figures);
}

// Fills the queue, waits until the object has taken all of it, repeats.
uint64_t pumpBatches(FloodSender& flood, const UdpPeer& socket, Counter& counter, uint64_t total) {
  const uint64_t start = counter.seen.load();
  uint64_t expected = start;
  while (expected - start < total) {
    expected += flood.fillQueue(socket, kFlowBatch, 64);
    if (!waitForDeliveries(counter, expected)) break;
  }
  return counter.seen.load() - start;
}

void runFlow(size_t total, GoalReport& goals) {
  LogTally log;
  UdpPeer socket(Family::kV4);
  socket.growReceiveBuffer(kFlowQueueBytes);
  FloodSender flood(Family::kV4, socket.port());
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  wrapper->setParam(quorin::bench::adoptingRecord(socket.fd(), socket.family()));
  Counter counter;
  wrapper->setRxCallBack(&counter, countDelivery);
  pumpBatches(flood, socket, counter, 20000);
  const ProcessResources before;
  const uint64_t delivered = pumpBatches(flood, socket, counter, total);
  const ProcessResources after;
  wrapper->setRxCallBack(nullptr, nullptr);
  goals.addCheck(std::to_string(total) + " datagrams through one object: memory stays flat",
                 delivered >= total && nothingLeftBehind(before, after),
                 std::to_string(delivered) + " delivered; " + resourcesText(before, after));
}

// One object's whole life: set-up, a datagram each way, destruction.
bool liveOneObject(const UdpPeer& peer) {
  Counter counter;
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  wrapper->setParam(quorin::testkit::loopbackRecord(peer.family(), peer.port()));
  Sock_param inForce;
  wrapper->getParam(&inForce);
  wrapper->setRxCallBack(&counter, countDelivery);
  const char datagram[100] = {};
  peer.sendTo(quorin::testkit::localPortOf(inForce.sockfd), datagram, sizeof(datagram));
  const bool received = waitForDeliveries(counter, 1);
  android::sp<android::ABuffer> outgoing = new android::ABuffer(60);
  char scratch[4096];
  const bool sent =
      wrapper->writeSock(outgoing) == 60 && recv(peer.fd(), scratch, sizeof(scratch), 0) == 60;
  return received && sent && counter.seen.load() == 1;
}

void runObjectLives(int objects, GoalReport& goals) {
  LogTally log;
  UdpPeer peer(Family::kV4);
  peer.growReceiveBuffer(0);
  liveOneObject(peer);  // after the first life the runtime's helpers exist
  const ProcessResources before;
  int complete = 0;
  for (int i = 0; i < objects; ++i) complete += liveOneObject(peer) ? 1 : 0;
  const ProcessResources after;
  goals.addCheck(
      std::to_string(objects) + " object lives, one datagram each way, leave nothing behind",
      complete == objects && log.errors() == 0 && nothingLeftBehind(before, after),
      std::to_string(complete) + " complete, " + std::to_string(log.errors()) + " error lines; " +
          resourcesText(before, after));
}

// Standard error goes to /dev/null while it lives, so that the platform's own
// sink writes each line as it would to a log nobody reads.
class QuietStandardError {
 public:
  QuietStandardError() : mSaved(dup(STDERR_FILENO)) {
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devNull, STDERR_FILENO);
    close(devNull);
  }
  ~QuietStandardError() {
    dup2(mSaved, STDERR_FILENO);
    close(mSaved);
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  const int mSaved;
};

uint64_t receivedDatagrams(SocketWrapper& wrapper) {
  Sock_stats stats;
  memset(&stats, 0, sizeof(stats));
  stats.size = sizeof(stats);
  wrapper.getStats(&stats);
  return stats.received_datagrams;
}

// Queues `count` datagrams of `size` bytes, then starts reception and times
// the receive thread until it has taken them all, with the platform's own
// log sink. Returns nanoseconds per datagram; 0 if they were not all taken.
double drainNsPerDatagram(size_t size, size_t count) {
  UdpPeer socket(Family::kV4);
  socket.growReceiveBuffer(kFlowQueueBytes);
  FloodSender flood(Family::kV4, socket.port());
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  wrapper->setParam(quorin::bench::adoptingRecord(socket.fd(), socket.family()));
  const size_t queued = flood.fillQueue(socket, count, size);
  Counter counter;
  const QuietStandardError quiet;
  const auto start = std::chrono::steady_clock::now();
  wrapper->setRxCallBack(&counter, countDelivery);
  const auto deadline = start + std::chrono::seconds(30);
  while (receivedDatagrams(*wrapper) < queued && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool all = receivedDatagrams(*wrapper) >= queued;
  wrapper->setRxCallBack(nullptr, nullptr);
  return all && queued > 0 ? seconds * 1e9 / static_cast<double>(queued) : 0;
}

double median(std::vector<double> figures) {
  std::sort(figures.begin(), figures.end());
  return figures.empty() ? 0 : figures[figures.size() / 2];
}

// Each empty datagram is an error the library meets, and logged one by one
// it cost the thread a line of the platform's log apiece. Rounds alternate
// the two kinds, so that a busy moment of the machine falls on both.
void runStrangersEmpties(size_t count, GoalReport& goals) {
  constexpr int kRounds = 5;
  quorin_log_set_sink(nullptr, nullptr);
  drainNsPerDatagram(1, count / 10);  // thread stacks, allocator caches
  std::vector<double> delivered;
  std::vector<double> empty;
  for (int round = 0; round < kRounds; ++round) {
    delivered.push_back(drainNsPerDatagram(1, count));
    empty.push_back(drainNsPerDatagram(0, count));
  }
  const double deliveredNs = median(delivered);
  const double emptyNs = median(empty);
  char details[160];
  snprintf(details, sizeof(details),
           "medians of %d: %.0f ns per empty datagram, %.0f ns per 1-byte delivered", kRounds,
           emptyNs, deliveredNs);
  goals.addRatio(std::to_string(count) +
                     " empty datagrams from a stranger against as many delivered: receive time",
                 deliveredNs > 0 && emptyNs > 0 ? emptyNs / deliveredNs : 0,
                 quorin::bench::atMost(1.5), details);
}

Counts parseCounts(int argc, char** argv) {
  Counts counts;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) {
      counts.streamDatagrams /= 10;
      counts.cycles /= 10;
      counts.flowDatagrams /= 10;
      counts.objects /= 10;
      counts.strangerDatagrams /= 10;
    } else {
      printf("usage: %s [--quick]\n  --quick  a short run with a tenth of the counts\n", argv[0]);
      exit(strcmp(argv[i], "--help") == 0 ? 0 : 2);
    }
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  const Counts counts = parseCounts(argc, argv);
  GoalReport goals;
  fprintf(stderr, "streams ...\n");
  for (const Family family : quorin::testkit::kBothFamilies) {
    runStream(family, counts.streamDatagrams, goals);
  }
  fprintf(stderr, "cycles ...\n");
  runCycles(counts.cycles, false, goals);
  runCycles(counts.cycles, true, goals);
  fprintf(stderr, "flow ...\n");
  runFlow(counts.flowDatagrams, goals);
  fprintf(stderr, "object lives ...\n");
  runObjectLives(counts.objects, goals);
  fprintf(stderr, "a stranger's empty datagrams ...\n");
  runStrangersEmpties(counts.strangerDatagrams, goals);
  goals.print();
  return 0;
}
