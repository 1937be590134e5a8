// SPDX-License-Identifier: Apache-2.0
// CPU per packet of the send path on loopback, against raw system calls on the
// same kind of connected socket, in one run:
//   - one datagram: writeSock with tracing off and with the video category on
//     (into a sink that discards), against a raw send;
//   - one video frame (30 and 8 packets of 1200 bytes, the last one 1000):
//     writeSockBatch by segmentation offload, by sendmmsg and one by one,
//     against as many writeSock calls and raw sends, and against the raw
//     segmented sendmsg and sendmmsg it is built on.
// The batch is held on a slower path the way a system would hold it there:
// the kernel refuses the cheaper call once (a socket without UDP checksums
// cannot be segmented; a seccomp filter on one thread removes sendmmsg) and
// the object remembers.
//
// CPU time is the sending thread's, which includes the kernel's loopback
// delivery into the receiver's queue; the queue is drained untimed before it
// fills. Unless the flags say otherwise, every benchmark runs 9 repetitions,
// interleaved at random; the summary compares medians of the CPU per packet
// and prints one line per goal.
// Usage: send_bench [Google Benchmark flags]
#include <SocketWrapper.h>

#include <benchmark/benchmark.h>
#include <cutils/trace.h>
#include <quorin/log_sink.h>

#include "report/goal_report.h"
#include "testkit/address_family.h"
#include "testkit/loopback_record.h"
#include "testkit/send_path_refusal.h"
#include "testkit/udp_peer.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using quorin::bench::atMost;
using quorin::bench::GoalReport;
using quorin::bench::Limit;
using Frame = std::vector<android::sp<android::ABuffer>>;

constexpr size_t kPacketSize = 1200;
constexpr size_t kLastPacketSize = 1000;
constexpr size_t kDrainAfterPackets = 512;
constexpr int kReceiveQueueBytes = 16 << 20;
// Defaults for the flags a run does not give: repetitions, interleaved so that
// drifting load touches every benchmark alike, reported as their aggregates.
const char* const kDefaultFlags[] = {
    "--benchmark_repetitions=9",
    "--benchmark_min_time=0.2",
    "--benchmark_enable_random_interleaving=true",
    "--benchmark_display_aggregates_only=true",
};

constexpr double kGoalTracingOff = 1.05;
constexpr double kGoalTracingOn = 1.3;
constexpr double kGoalSegmented = 0.35;
constexpr double kGoalMultiMessage = 0.85;

std::atomic<int> gRefusalLines{0};

// The library's lines are not its send cost; its refusal lines show that a
// path was really forced.
void countRefusals(void*, int, const char*, const char* message) {
  if (strstr(message, "refused") != nullptr) gRefusalLines++;
}

void discardMarker(void*, char, const char*, int32_t) {}

android::sp<android::ABuffer> makeBuffer(size_t size, int32_t slot) {
  android::sp<android::ABuffer> buffer = new android::ABuffer(size);
  memset(buffer->data(), 0x5a, size);
  buffer->setInt32Data(slot);
  return buffer;
}

Frame makeFrame(size_t packets) {
  Frame frame;
  for (size_t i = 0; i < packets; ++i) {
    const size_t size = i + 1 == packets ? kLastPacketSize : kPacketSize;
    frame.push_back(makeBuffer(size, static_cast<int32_t>(i)));
  }
  return frame;
}

// A wrapper connected to a loopback receiver, and the wrapper's own socket
// for the raw variants.
class Loopback {
 public:
  Loopback()
      : mReceiver(quorin::testkit::Family::kV4),
        mWrapper(new SocketWrapper()),
        mFd(-1),
        mQueued(0),
        mLost(0) {
    mReceiver.growReceiveBuffer(kReceiveQueueBytes);
    mWrapper->setParam(quorin::testkit::loopbackRecord(mReceiver.family(), mReceiver.port()));
    Sock_param inForce;
    mWrapper->getParam(&inForce);
    mFd = inForce.sockfd;
  }

  SocketWrapper& wrapper() { return *mWrapper; }
  int fd() const { return mFd; }
  quorin::testkit::Family family() const { return mReceiver.family(); }

  // After each timed send: drains the receiver, untimed, once enough queued.
  void sent(benchmark::State& state, size_t packets) {
    mQueued += packets;
    if (mQueued < kDrainAfterPackets) return;
    state.PauseTiming();
    drain();
    state.ResumeTiming();
  }

  void queuedUntimed(size_t packets) { mQueued += packets; }

  void finish(benchmark::State& state, size_t packetsPerIteration) {
    drain();
    const double packets = static_cast<double>(state.iterations() * packetsPerIteration);
    state.counters["cpu_per_packet"] =
        benchmark::Counter(packets, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["lost"] = static_cast<double>(mLost);
  }

 private:
  void drain() {
    char scratch[65536];
    size_t drained = 0;
    while (recv(mReceiver.fd(), scratch, sizeof(scratch), MSG_DONTWAIT) >= 0) ++drained;
    if (drained < mQueued) mLost += mQueued - drained;
    mQueued = 0;
  }

  quorin::testkit::UdpPeer mReceiver;
  android::sp<SocketWrapper> mWrapper;
  int mFd;
  size_t mQueued;
  size_t mLost;
};

bool rawSend(int fd, const android::sp<android::ABuffer>& buffer) {
  return send(fd, buffer->data(), buffer->size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(buffer->size());
}

// The floor of the segmented path: one sendmsg of the frame cut by the kernel.
bool rawSegmented(int fd, const Frame& frame) {
  iovec parts[64];
  size_t bytes = 0;
  for (size_t i = 0; i < frame.size(); ++i) {
    parts[i] = iovec{frame[i]->data(), frame[i]->size()};
    bytes += frame[i]->size();
  }
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = frame.size();
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* segment = CMSG_FIRSTHDR(&message);
  segment->cmsg_level = SOL_UDP;
  segment->cmsg_type = UDP_SEGMENT;
  segment->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t size = static_cast<uint16_t>(kPacketSize);
  memcpy(CMSG_DATA(segment), &size, sizeof(size));
  return sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes);
}

// The floor of the sendmmsg path: one message per packet.
bool rawMultiMessage(int fd, const Frame& frame) {
  iovec parts[64];
  mmsghdr messages[64] = {};
  for (size_t i = 0; i < frame.size(); ++i) {
    parts[i] = iovec{frame[i]->data(), frame[i]->size()};
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  const int count = static_cast<int>(frame.size());
  return sendmmsg(fd, messages, static_cast<unsigned>(count), MSG_NOSIGNAL) == count;
}

void BM_SingleRawSend(benchmark::State& state) {
  Loopback loopback;
  const auto buffer = makeBuffer(static_cast<size_t>(state.range(0)), 0);
  for ([[maybe_unused]] auto _ : state) {
    if (!rawSend(loopback.fd(), buffer)) return state.SkipWithError("raw send failed");
    loopback.sent(state, 1);
  }
  loopback.finish(state, 1);
}

void BM_SingleWriteSock(benchmark::State& state, bool traced) {
  Loopback loopback;
  const auto buffer = makeBuffer(static_cast<size_t>(state.range(0)), 1234);
  const int expected = static_cast<int>(buffer->size());
  quorin_trace_set_enabled_tags(traced ? ATRACE_TAG_VIDEO : 0);
  for ([[maybe_unused]] auto _ : state) {
    if (loopback.wrapper().writeSock(buffer) != expected) {
      state.SkipWithError("writeSock failed");
      break;
    }
    loopback.sent(state, 1);
  }
  quorin_trace_set_enabled_tags(0);
  loopback.finish(state, 1);
}

void BM_FrameRawSend(benchmark::State& state) {
  Loopback loopback;
  const Frame frame = makeFrame(static_cast<size_t>(state.range(0)));
  for ([[maybe_unused]] auto _ : state) {
    for (const auto& buffer : frame) {
      if (!rawSend(loopback.fd(), buffer)) return state.SkipWithError("raw send failed");
    }
    loopback.sent(state, frame.size());
  }
  loopback.finish(state, frame.size());
}

void BM_FrameWriteSock(benchmark::State& state) {
  Loopback loopback;
  const Frame frame = makeFrame(static_cast<size_t>(state.range(0)));
  for ([[maybe_unused]] auto _ : state) {
    for (const auto& buffer : frame) {
      if (loopback.wrapper().writeSock(buffer) != static_cast<int>(buffer->size())) {
        return state.SkipWithError("writeSock failed");
      }
    }
    loopback.sent(state, frame.size());
  }
  loopback.finish(state, frame.size());
}

void BM_FrameRaw(benchmark::State& state, bool segmented) {
  Loopback loopback;
  const Frame frame = makeFrame(static_cast<size_t>(state.range(0)));
  for ([[maybe_unused]] auto _ : state) {
    const bool sent =
        segmented ? rawSegmented(loopback.fd(), frame) : rawMultiMessage(loopback.fd(), frame);
    if (!sent) return state.SkipWithError("raw batch send failed");
    loopback.sent(state, frame.size());
  }
  loopback.finish(state, frame.size());
}

enum class BatchPath { kSegmented, kMultiMessage, kOneByOne };

// Sends one frame while the kernel refuses every path cheaper than `path`;
// the object keeps to `path` from then on. Returns "" or what went wrong.
std::string holdOnPath(Loopback& loopback, const Frame& frame, BatchPath path) {
  if (path == BatchPath::kSegmented) return "";
  const int before = gRefusalLines.load();
  if (quorin::testkit::setChecksumOff(loopback.fd(), loopback.family(), true) != 0) {
    return "SO_NO_CHECK";
  }
  int sent = 0;
  std::string refused;
  if (path == BatchPath::kMultiMessage) {
    sent = loopback.wrapper().writeSockBatch(frame.data(), frame.size());
  } else {
    refused = quorin::testkit::runWithSyscallsFailing({{SYS_sendmmsg, ENOSYS}}, [&] {
      sent = loopback.wrapper().writeSockBatch(frame.data(), frame.size());
    });
  }
  quorin::testkit::setChecksumOff(loopback.fd(), loopback.family(), false);
  if (!refused.empty()) return refused;
  const int expectedLines = path == BatchPath::kMultiMessage ? 1 : 2;
  if (sent != static_cast<int>(frame.size()) || gRefusalLines.load() - before != expectedLines) {
    return "the path could not be forced";
  }
  loopback.queuedUntimed(frame.size());
  return "";
}

void BM_FrameBatch(benchmark::State& state, BatchPath path) {
  Loopback loopback;
  const Frame frame = makeFrame(static_cast<size_t>(state.range(0)));
  const std::string held = holdOnPath(loopback, frame, path);
  if (!held.empty()) return state.SkipWithError(held.c_str());
  const int expected = static_cast<int>(frame.size());
  for ([[maybe_unused]] auto _ : state) {
    if (loopback.wrapper().writeSockBatch(frame.data(), frame.size()) != expected) {
      return state.SkipWithError("writeSockBatch sent less than the frame");
    }
    loopback.sent(state, frame.size());
  }
  loopback.finish(state, frame.size());
}

// Google Benchmark keeps every benchmark it registers until the process ends;
// the analyzer takes its registering call, a library's, for one that keeps
// nothing, and reports the benchmark it was given as lost.
void registerBenchmarks() {
  // NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
  for (const auto& single :
       {benchmark::RegisterBenchmark("single/raw send", BM_SingleRawSend),
        benchmark::RegisterBenchmark("single/writeSock trace off", BM_SingleWriteSock, false),
        benchmark::RegisterBenchmark("single/writeSock trace on", BM_SingleWriteSock, true)}) {
    single->Arg(64)->Arg(1200);
  }
  for (const auto& frame :
       {benchmark::RegisterBenchmark("frame/raw send", BM_FrameRawSend),
        benchmark::RegisterBenchmark("frame/writeSock", BM_FrameWriteSock),
        benchmark::RegisterBenchmark("frame/raw segmented", BM_FrameRaw, true),
        benchmark::RegisterBenchmark("frame/raw sendmmsg", BM_FrameRaw, false),
        benchmark::RegisterBenchmark("frame/batch segmented", BM_FrameBatch, BatchPath::kSegmented),
        benchmark::RegisterBenchmark("frame/batch sendmmsg", BM_FrameBatch,
                                     BatchPath::kMultiMessage),
        benchmark::RegisterBenchmark("frame/batch one by one", BM_FrameBatch,
                                     BatchPath::kOneByOne)}) {
    frame->Arg(30)->Arg(8);
  }
  // NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)
}

// Keeps the median CPU per packet of every benchmark, by name and argument.
class MedianCollector : public benchmark::ConsoleReporter {
 public:
  MedianCollector() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name != "median" || run.error_occurred) continue;
      auto counter = run.counters.find("cpu_per_packet");
      if (counter != run.counters.end()) {
        mMedians[run.run_name.function_name + "/" + run.run_name.args] = counter->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Nanoseconds, or 0 when the benchmark did not run.
  double nsPerPacket(const std::string& name, int arg) const {
    auto found = mMedians.find(name + "/" + std::to_string(arg));
    return found == mMedians.end() ? 0 : found->second * 1e9;
  }

 private:
  std::map<std::string, double> mMedians;
};

// One ratio of medians, printed; with a limit it is also one of the goals.
void printRatio(const MedianCollector& medians, const std::string& measured,
                const std::string& baseline, int arg, const char* argUnit,
                const std::optional<Limit>& limit, GoalReport& goals) {
  const double ns = medians.nsPerPacket(measured, arg);
  const double base = medians.nsPerPacket(baseline, arg);
  printf("  %-24s / %-22s %5d: ", measured.c_str(), baseline.c_str(), arg);
  const bool measuredBoth = ns > 0 && base > 0;
  if (measuredBoth) {
    printf("%7.0f / %7.0f ns = %.3fx\n", ns, base, ns / base);
  } else {
    printf("not measured\n");
  }
  if (!limit) return;
  const std::string goal =
      measured + " against " + baseline + " (" + std::to_string(arg) + " " + argUnit + ")";
  if (measuredBoth) {
    goals.addRatio(goal, ns / base, *limit);
  } else {
    goals.addUnmeasured(goal, "a side did not run");
  }
}

void printSummary(const MedianCollector& medians) {
  printf("\nMedian CPU per packet, ratios from the same run (argument: bytes or packets):\n");
  GoalReport goals;
  for (int bytes : {64, 1200}) {
    printRatio(medians, "single/writeSock trace off", "single/raw send", bytes, "B",
               atMost(kGoalTracingOff), goals);
    printRatio(medians, "single/writeSock trace on", "single/raw send", bytes, "B",
               atMost(kGoalTracingOn), goals);
  }
  for (int packets : {30, 8}) {
    for (const char* baseline : {"frame/writeSock", "frame/raw send"}) {
      printRatio(medians, "frame/batch segmented", baseline, packets, "packets",
                 atMost(kGoalSegmented), goals);
      printRatio(medians, "frame/batch sendmmsg", baseline, packets, "packets",
                 atMost(kGoalMultiMessage), goals);
      printRatio(medians, "frame/batch one by one", baseline, packets, "packets", std::nullopt,
                 goals);
    }
    printRatio(medians, "frame/batch segmented", "frame/raw segmented", packets, "packets",
               std::nullopt, goals);
    printRatio(medians, "frame/batch sendmmsg", "frame/raw sendmmsg", packets, "packets",
               std::nullopt, goals);
  }
  printf("\n");
  goals.print();
}

// Whether the command line sets the flag that `flag` ("--name=value") sets.
bool givenFlag(int argc, char** argv, const std::string& flag) {
  const std::string name = flag.substr(0, flag.find('=') + 1);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind(name, 0) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  quorin_log_set_sink(countRefusals, nullptr);
  quorin_trace_set_sink(discardMarker, nullptr);
  std::vector<char*> args(argv, argv + argc);
  for (const char* flag : kDefaultFlags) {
    if (!givenFlag(argc, argv, flag)) args.push_back(const_cast<char*>(flag));
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
  registerBenchmarks();
  MedianCollector medians;
  benchmark::RunSpecifiedBenchmarks(&medians);
  benchmark::Shutdown();
  printSummary(medians);
  return 0;
}
