// Reliability figures at full size, printed rather than asserted: a paced
// stream of 100,000 datagrams per family with nothing lost, 10,000 start/stop
// cycles under a flood, and 1,000 object lives, each with the process's
// descriptors, threads and resident memory before and after.
#include <SocketWrapper.h>

#include <quorin/log_sink.h>

#include "../tests/support/paced_stream.h"
#include "support/loopback_param.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using quorin::test::PacedStream;
using quorin::test::StreamReport;

struct Usage {
  long long sent = -1;
  long long received = -1;
};

// Keeps what the figures need from the log and drops the rest.
class LogTally {
 public:
  LogTally() { quorin_log_set_sink(sink, this); }
  ~LogTally() { quorin_log_set_sink(nullptr, nullptr); }
  Usage usageOf(int fd) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mUsage.count(fd) != 0 ? mUsage[fd] : Usage{};
  }
  long errors() const { return mErrors.load(); }

 private:
  static void sink(void* context, int prio, const char*, const char* message) {
    auto* self = static_cast<LogTally*>(context);
    if (prio >= 6) self->mErrors.fetch_add(1);
    int fd = 0;
    Usage usage;
    if (sscanf(message, "~SocketWrapper:dataUsage fd=%d mSendDataUasage=%lld, mrecvDataUasage=%lld",
               &fd, &usage.sent, &usage.received) == 3) {
      std::lock_guard<std::mutex> lock(self->mMutex);
      self->mUsage[fd] = usage;
    }
  }
  std::mutex mMutex;
  std::map<int, Usage> mUsage;
  std::atomic<long> mErrors{0};
};

int countEntries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return count;
}

long residentKiB() {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof(line), status) != nullptr) {
    if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  fclose(status);
  return kib;
}

struct Resources {
  int descriptors = countEntries("/proc/self/fd") - 1;  // opendir's own
  int threads = countEntries("/proc/self/task");
  long rssKiB = residentKiB();
};

void printResources(const char* what, const Resources& before, const Resources& after) {
  printf("  %s: descriptors %d -> %d, threads %d -> %d, RSS %ld KiB -> %ld KiB (%+ld KiB)\n", what,
         before.descriptors, after.descriptors, before.threads, after.threads, before.rssKiB,
         after.rssKiB, after.rssKiB - before.rssKiB);
}

void runStream(int protocolVersion, uint32_t count) {
  LogTally log;
  PacedStream stream(protocolVersion, count, 32);
  const StreamReport r = stream.run();
  const Usage sender = log.usageOf(r.senderFd);
  const Usage receiver = log.usageOf(r.receiverFd);
  const bool complete = !r.stalled && r.sent == count && r.delivered == r.sent &&
                        r.mismatched == 0 && r.wrongSlot == 0 && sender.sent == r.bytesSent &&
                        receiver.received == r.bytesSent && sender.received == 0 &&
                        receiver.sent == 0;
  printf("stream %s: %u sent, %u delivered, %u mismatched, %u wrong slots, %u write errors\n",
         protocolVersion == 0 ? "IPv4" : "IPv6", r.sent, r.delivered, r.mismatched, r.wrongSlot,
         r.writeErrors);
  printf("  bytes: stream %lld, sender's log %lld, receiver's log %lld; %.0f datagrams/s; %s\n",
         r.bytesSent, sender.sent, receiver.received, r.delivered / r.seconds,
         complete ? "NOTHING LOST" : "INCOMPLETE");
}

// A peer socket on loopback, connected both ways with the wrapper.
struct LoopbackPeer {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  uint16_t port = 0;
  LoopbackPeer() {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(local);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    port = ntohs(local.sin_port);
  }
  ~LoopbackPeer() { close(fd); }
  void sendTo(uint16_t to, const void* data, size_t size) const {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(to);
    sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
  }
};

uint16_t localPortOf(SocketWrapper& wrapper) {
  Sock_param param;
  wrapper.getParam(&param);
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  getsockname(param.sockfd, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

std::atomic<uint64_t> gDelivered{0};
int countDelivery(void*, const android::sp<android::ABuffer>&) {
  gDelivered.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void runCyclesUnderFlood(int cycles) {
  LogTally log;
  LoopbackPeer peer;
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  wrapper->setParam(quorin::bench::loopbackCreatingParam(peer.port));
  const uint16_t to = localPortOf(*wrapper);
  wrapper->setRxCallBack(nullptr, countDelivery);
  wrapper->setRxCallBack(nullptr, nullptr);
  const Resources before;
  std::atomic<bool> flooding{true};
  uint64_t flooded = 0;
  std::thread flood([&] {
    char payload[1200] = {};
    while (flooding.load()) {
      peer.sendTo(to, payload, 1 + flooded % sizeof(payload));
      ++flooded;
    }
  });
  gDelivered.store(0);
  const auto start = std::chrono::steady_clock::now();
  int busyStops = 0;
  for (int i = 0; i < cycles; ++i) {
    const uint64_t seen = gDelivered.load();
    wrapper->setRxCallBack(nullptr, countDelivery);
    // Every 100th stop waits until the thread is busy with the flood.
    if (i % 100 == 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (gDelivered.load() == seen && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      busyStops += gDelivered.load() != seen ? 1 : 0;
    }
    wrapper->setRxCallBack(nullptr, nullptr);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  flooding.store(false);
  flood.join();
  const Resources after;
  printf(
      "start/stop cycles under flood: %d cycles in %.2f s (%.1f us each), %d stopped while "
      "busy, %llu datagrams flooded, %llu delivered, %ld error lines\n",
      cycles, seconds, seconds * 1e6 / cycles, busyStops, static_cast<unsigned long long>(flooded),
      static_cast<unsigned long long>(gDelivered.load()), log.errors());
  printResources("process", before, after);
}

void runObjectLives(int objects) {
  LogTally log;
  LoopbackPeer peer;
  char datagram[100] = {};
  char scratch[4096];
  android::sp<android::ABuffer> outgoing = new android::ABuffer(60);
  int complete = 0;
  Resources before;
  for (int i = 0; i <= objects; ++i) {
    if (i == 1) before = Resources();  // after the first life: runtime helpers exist
    gDelivered.store(0);
    android::sp<SocketWrapper> wrapper = new SocketWrapper();
    wrapper->setParam(quorin::bench::loopbackCreatingParam(peer.port));
    wrapper->setRxCallBack(nullptr, countDelivery);
    peer.sendTo(localPortOf(*wrapper), datagram, sizeof(datagram));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (gDelivered.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    const bool sent =
        wrapper->writeSock(outgoing) == 60 && recv(peer.fd, scratch, sizeof(scratch), 0) == 60;
    complete += i > 0 && gDelivered.load() == 1 && sent ? 1 : 0;
  }
  const Resources after;
  printf(
      "object lives: %d created, set up, started, fed one datagram each way and destroyed; %d "
      "complete; %ld error lines\n",
      objects, complete, log.errors());
  printResources("process", before, after);
}

}  // namespace

int main() {
  runStream(0, 100000);
  runStream(1, 100000);
  runCyclesUnderFlood(10000);
  runObjectLives(1000);
  return 0;
}
