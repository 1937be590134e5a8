// SPDX-License-Identifier: Apache-2.0
// Any datagrams, of any length and content, through the receive path: a peer
// socket on loopback queues the datagrams an input describes at a
// SocketWrapper, whose receive thread then starts and reads them, several at
// a time, and hands them to the callback. The callback must see exactly the
// bytes sent (cut to 4096), in order, from offset 0 of a 4096-byte buffer,
// with the slot made only of sequence bytes the datagram carried and the
// receive information the input asked for; an empty datagram reaches no
// callback; the figures count each datagram once.
//
// An input: byte 0 picks the receive information (bits 0-2: arrival time,
// TOS, source) and, from bits 3-7, either a number of datagrams (0-23: 1 to
// 12), each but the last taking its length from the next two bytes (little
// endian, at most what is left) and then that many bytes, the last the rest;
// or (24-31) one segmented frame sent while reception runs with coalesced
// receive on, its segment size from the next two bytes and its bytes the
// rest, which the library must cut back into the same datagrams.
#include <SocketWrapper.h>

#include "fuzz_support.h"

#include <netinet/udp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using quorin::fuzz::require;

constexpr size_t kCapacity = 4096;
constexpr size_t kLargestDatagram = 65507;
constexpr size_t kMostDatagrams = 12;
constexpr size_t kPoolSize = 12;
constexpr auto kDeliveryTimeout = std::chrono::seconds(5);

struct Datagram {
  const uint8_t* data;
  size_t size;
};

struct Input {
  uint32_t rxInfo = 0;
  // 0: the datagrams one by one, queued before reception starts; else one
  // send that the kernel cuts at this size.
  size_t segment = 0;
  std::vector<Datagram> datagrams;
};

// The kernel cuts a send into 64 segments at most.
constexpr size_t kMostSegments = 64;
constexpr unsigned kFirstSegmentedMode = 24;

void parseSegmented(const uint8_t* data, size_t size, Input* input) {
  const size_t wanted = size >= 3 ? data[1] | (static_cast<size_t>(data[2]) << 8) : 1;
  const uint8_t* payload = data + (size >= 3 ? 3 : size);
  size_t length = size >= 3 ? size - 3 : 0;
  if (length > kLargestDatagram) length = kLargestDatagram;
  const size_t fewest = (length + kMostSegments - 1) / kMostSegments;
  input->segment = wanted > fewest ? wanted : (fewest > 0 ? fewest : 1);
  if (length <= input->segment) {
    input->datagrams.push_back({payload, length});
    return;
  }
  for (size_t at = 0; at < length; at += input->segment) {
    const size_t left = length - at;
    input->datagrams.push_back({payload + at, left < input->segment ? left : input->segment});
  }
}

Input parse(const uint8_t* data, size_t size) {
  Input input;
  if (size == 0) {
    input.datagrams.push_back({data, 0});
    return input;
  }
  input.rxInfo = data[0] & (RX_INFO_ARRIVAL_TIME | RX_INFO_TOS | RX_INFO_SOURCE);
  const unsigned mode = data[0] >> 3;
  if (mode >= kFirstSegmentedMode) {
    parseSegmented(data, size, &input);
    return input;
  }
  const size_t count = 1 + (mode % kMostDatagrams);
  size_t at = 1;
  for (size_t i = 0; i < count; ++i) {
    size_t left = size - at;
    size_t length = left;
    if (i + 1 < count && left >= 2) {
      const size_t wanted = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
      at += 2;
      left -= 2;
      length = wanted < left ? wanted : left;
    } else if (i + 1 < count) {
      length = 0;
    }
    if (length > kLargestDatagram) length = kLargestDatagram;
    input.datagrams.push_back({data + at, length});
    at += length;
  }
  return input;
}

// What the receive thread delivered of one datagram, in its order.
struct Seen {
  std::vector<uint8_t> bytes;
  size_t offset = 0;
  size_t capacity = 0;
  int32_t slot = 0;
  bool hasTime = false;
  bool hasTos = false;
  std::string source;
  int32_t originalSize = -1;
};

class Receiver {
 public:
  Receiver() {
    mPeerFd = quorin::fuzz::loopbackSocket(&mPeerPort);
    mWrapper = new SocketWrapper();
    Sock_param param;
    memset(&param, 0, sizeof(param));
    param.sockfd = -1;
    param.isBlock = true;
    param.recvBufferSize = 1 << 21;
    quorin::fuzz::setIpv4Loopback(param.local_ip);
    quorin::fuzz::setIpv4Loopback(param.peer_ip);
    param.peer_port = mPeerPort;
    mWrapper->setParam(param);
    Sock_param inForce;
    mWrapper->getParam(&inForce);
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    require(getsockname(inForce.sockfd, reinterpret_cast<sockaddr*>(&local), &length) == 0,
            "receiver bound");
    mTo = local;
    mSource = "127.0.0.1:" + std::to_string(mPeerPort);
  }

  void check(const uint8_t* data, size_t size) {
    const Input input = parse(data, size);
    const bool segmented = input.segment != 0;
    require(mWrapper->setRxInfo(input.rxInfo) == 0, "receive information accepted");
    require(mWrapper->setRxGro(segmented) == 0, "coalesced receive accepted");
    const Sock_stats before = stats();
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mSeen.clear();
    }
    if (segmented) {
      // The option goes on as the thread starts: a frame sent before would
      // arrive cut by the kernel, and the library's cutting go unexercised.
      mWrapper->setRxCallBack(this, onDatagram);
      waitUntilCoalescing();
      sendSegmented(input);
    } else {
      for (const Datagram& datagram : input.datagrams) send(datagram.data, datagram.size);
      mWrapper->setRxCallBack(this, onDatagram);
    }
    // An empty datagram is delivered to nobody: the others arrive in order.
    std::vector<Datagram> delivered;
    for (const Datagram& datagram : input.datagrams) {
      if (datagram.size > 0) delivered.push_back(datagram);
    }
    const uint64_t emptyLinesBefore = mEmptyLines.load();
    const std::vector<Seen> seen = waitForSeen(delivered.size());
    waitUntilRead(before, input.datagrams.size());
    mWrapper->setRxCallBack(nullptr, nullptr);
    for (size_t i = 0; i < seen.size(); ++i) checkOne(input, delivered[i], seen[i]);
    // The empty ones are logged, but a line repeated within a second is left
    // out of the log: never more lines than empty datagrams.
    require(mEmptyLines.load() - emptyLinesBefore <= input.datagrams.size() - delivered.size(),
            "an empty datagram is logged at most once");
    checkCounted(before, input);
  }

  static void observeLine(const char* message);

 private:
  void checkOne(const Input& input, const Datagram& sent, const Seen& seen) const {
    const size_t kept = sent.size < kCapacity ? sent.size : kCapacity;
    require(seen.capacity == kCapacity && seen.offset == 0, "a full-capacity buffer");
    require(seen.bytes.size() == kept && memcmp(seen.bytes.data(), sent.data, kept) == 0,
            "the datagram's bytes, cut to the capacity");
    const int32_t high = kept > 2 ? sent.data[2] : 0;
    const int32_t low = kept > 3 ? sent.data[3] : 0;
    require(seen.slot == ((high << 8) | low), "slot from carried sequence bytes only");
    require(seen.hasTime == ((input.rxInfo & RX_INFO_ARRIVAL_TIME) != 0), "arrival time as asked");
    require(seen.hasTos == ((input.rxInfo & RX_INFO_TOS) != 0), "TOS as asked");
    require(seen.source == ((input.rxInfo & RX_INFO_SOURCE) != 0 ? mSource : std::string()),
            "the sender as asked");
    const bool cut = sent.size > kCapacity && input.rxInfo != 0;
    require(seen.originalSize == (cut ? static_cast<int32_t>(sent.size) : -1),
            "the full size of a cut datagram when information is on");
  }

  void send(const uint8_t* data, size_t size) {
    require(sendto(mPeerFd, data, size, 0, reinterpret_cast<const sockaddr*>(&mTo), sizeof(mTo)) ==
                static_cast<ssize_t>(size),
            "peer send");
  }

  void sendSegmented(const Input& input) {
    size_t total = 0;
    for (const Datagram& datagram : input.datagrams) total += datagram.size;
    struct iovec vector = {const_cast<uint8_t*>(input.datagrams[0].data), total};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    struct msghdr message = {};
    message.msg_name = &mTo;
    message.msg_namelen = sizeof(mTo);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto segment = static_cast<uint16_t>(input.segment);
    memcpy(CMSG_DATA(header), &segment, sizeof(segment));
    require(sendmsg(mPeerFd, &message, 0) == static_cast<ssize_t>(total), "segmented send");
  }

  void waitUntilCoalescing() {
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryTimeout;
    while (stats().receive_batch != 1) {
      require(std::chrono::steady_clock::now() < deadline, "the receive thread started");
      std::this_thread::yield();
    }
  }

  // Until the thread has read `count` datagrams since `before`, empty ones
  // included, which no callback shows.
  void waitUntilRead(const Sock_stats& before, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryTimeout;
    while (stats().received_datagrams < before.received_datagrams + count) {
      require(std::chrono::steady_clock::now() < deadline,
              "the receive thread read every datagram");
      std::this_thread::yield();
    }
  }

  Sock_stats stats() {
    Sock_stats figures;
    memset(&figures, 0, sizeof(figures));
    figures.size = sizeof(figures);
    require(mWrapper->getStats(&figures) == 0, "getStats");
    return figures;
  }

  void checkCounted(const Sock_stats& before, const Input& input) {
    const std::vector<Datagram>& sent = input.datagrams;
    const Sock_stats after = stats();
    uint64_t bytes = 0;
    uint64_t truncated = 0;
    for (const Datagram& datagram : sent) {
      bytes += datagram.size < kCapacity ? datagram.size : kCapacity;
      truncated += datagram.size > kCapacity ? 1 : 0;
    }
    require(after.received_datagrams == before.received_datagrams + sent.size(),
            "each datagram counted once");
    require(after.received_bytes == before.received_bytes + bytes, "their delivered bytes counted");
    require(after.truncated_datagrams == before.truncated_datagrams + truncated,
            "counted as truncated exactly when longer than the buffer");
    const uint64_t calls = after.receive_calls - before.receive_calls;
    const uint64_t coalesced = after.coalesced_reads - before.coalesced_reads;
    if (input.segment != 0) {
      require(calls == 1 && coalesced == (sent.size() > 1 ? 1 : 0),
              "one read for a whole segmented frame, coalesced when it held several");
    } else {
      require(calls >= (sent.size() + kPoolSize - 1) / kPoolSize && calls <= sent.size(),
              "at most twelve datagrams a read, at least one");
      require(coalesced == 0, "nothing coalesced without asking");
    }
    require(after.receive_batch == 0, "no batch while not receiving");
  }

  static int onDatagram(void* cookie, const android::sp<android::ABuffer>& buffer) {
    auto* self = static_cast<Receiver*>(cookie);
    Seen seen;
    seen.bytes.assign(buffer->data(), buffer->data() + buffer->size());
    seen.offset = buffer->offset();
    seen.capacity = buffer->capacity();
    seen.slot = buffer->int32Data();
    const android::sp<android::AMessage> meta = buffer->meta();
    int64_t time = 0;
    int32_t tos = 0;
    seen.hasTime = meta->findInt64("rx-time-ns", &time);
    seen.hasTos = meta->findInt32("rx-tos", &tos);
    meta->findString("rx-source", &seen.source);
    meta->findInt32("rx-original-size", &seen.originalSize);
    self->add(std::move(seen));
    return 0;
  }

  void add(Seen seen) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mSeen.push_back(std::move(seen));
    }
    mChanged.notify_all();
  }

  std::vector<Seen> waitForSeen(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    const bool all =
        mChanged.wait_for(lock, kDeliveryTimeout, [&] { return mSeen.size() >= count; });
    require(all, "the receive thread handled every datagram");
    require(mSeen.size() == count, "nothing more than was sent");
    return mSeen;
  }

  int mPeerFd = -1;
  uint16_t mPeerPort = 0;
  sockaddr_in mTo{};
  std::string mSource;
  android::sp<SocketWrapper> mWrapper;
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Seen> mSeen;
  std::atomic<uint64_t> mEmptyLines{0};
};

// Lives for the whole run; the fuzzer ends the process without tearing down.
std::atomic<Receiver*> gReceiver{nullptr};

void Receiver::observeLine(const char* message) {
  Receiver* receiver = gReceiver.load();
  // A line written after repeats were left out carries their count after it.
  const char kEmpty[] = "receiveThread:recevie empty buffer ret=0";
  if (receiver != nullptr && strncmp(message, kEmpty, sizeof(kEmpty) - 1) == 0) {
    ++receiver->mEmptyLines;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorin::fuzz::silenceLog(Receiver::observeLine);
  gReceiver = new Receiver();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gReceiver.load()->check(data, size);
  return 0;
}
