// Any datagram, of any length and content, through the receive path: a peer
// socket on loopback sends the input to a SocketWrapper whose receive thread
// hands it to the callback. The callback must see exactly the bytes sent (cut
// to 4096), from offset 0 of a 4096-byte buffer, with the slot made only of
// sequence bytes the datagram carried; an empty datagram reaches no callback.
#include <SocketWrapper.h>

#include "fuzz_support.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

using quorin::fuzz::require;

constexpr size_t kCapacity = 4096;
constexpr size_t kLargestDatagram = 65507;
constexpr auto kDeliveryTimeout = std::chrono::seconds(5);

struct Seen {
  uint64_t deliveries = 0;
  uint64_t empties = 0;
  std::vector<uint8_t> bytes;
  size_t offset = 0;
  size_t capacity = 0;
  int32_t slot = 0;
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
    param.recvBufferSize = 1 << 20;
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
    mWrapper->setRxCallBack(this, onDatagram);
  }

  void check(const uint8_t* data, size_t size) {
    const size_t sent = size < kLargestDatagram ? size : kLargestDatagram;
    const Seen before = snapshot();
    const Sock_stats statsBefore = stats();
    require(sendto(mPeerFd, data, sent, 0, reinterpret_cast<const sockaddr*>(&mTo), sizeof(mTo)) ==
                static_cast<ssize_t>(sent),
            "peer send");
    const Seen after = waitForChange(before);
    checkCounted(statsBefore, sent);
    if (sent == 0) {
      require(after.empties == before.empties + 1 && after.deliveries == before.deliveries,
              "an empty datagram is logged and delivered to nobody");
      return;
    }
    const size_t kept = sent < kCapacity ? sent : kCapacity;
    require(after.deliveries == before.deliveries + 1 && after.empties == before.empties,
            "one delivery per datagram");
    require(after.capacity == kCapacity && after.offset == 0, "a full-capacity buffer");
    require(after.bytes.size() == kept && memcmp(after.bytes.data(), data, kept) == 0,
            "the datagram's bytes, cut to the capacity");
    const int32_t high = kept > 2 ? data[2] : 0;
    const int32_t low = kept > 3 ? data[3] : 0;
    require(after.slot == ((high << 8) | low), "slot from carried sequence bytes only");
  }

  static void observeLine(const char* message);

 private:
  Sock_stats stats() {
    Sock_stats figures;
    memset(&figures, 0, sizeof(figures));
    figures.size = sizeof(figures);
    require(mWrapper->getStats(&figures) == 0, "getStats");
    return figures;
  }

  // Counted before the callback runs, so final once the datagram was handled.
  void checkCounted(const Sock_stats& before, size_t sent) {
    const Sock_stats after = stats();
    const size_t kept = sent < kCapacity ? sent : kCapacity;
    require(after.received_datagrams == before.received_datagrams + 1, "one datagram counted");
    require(after.received_bytes == before.received_bytes + kept, "its delivered bytes counted");
    require(after.truncated_datagrams == before.truncated_datagrams + (sent > kCapacity ? 1 : 0),
            "counted as truncated exactly when longer than the buffer");
  }

  static int onDatagram(void* cookie, const android::sp<android::ABuffer>& buffer) {
    auto* self = static_cast<Receiver*>(cookie);
    {
      std::lock_guard<std::mutex> lock(self->mMutex);
      self->mSeen.bytes.assign(buffer->data(), buffer->data() + buffer->size());
      self->mSeen.offset = buffer->offset();
      self->mSeen.capacity = buffer->capacity();
      self->mSeen.slot = buffer->int32Data();
      ++self->mSeen.deliveries;
    }
    self->mChanged.notify_all();
    return 0;
  }

  void countEmpty() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      ++mSeen.empties;
    }
    mChanged.notify_all();
  }

  Seen snapshot() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSeen;
  }

  Seen waitForChange(const Seen& before) {
    std::unique_lock<std::mutex> lock(mMutex);
    const bool changed = mChanged.wait_for(lock, kDeliveryTimeout, [&] {
      return mSeen.deliveries != before.deliveries || mSeen.empties != before.empties;
    });
    require(changed, "the receive thread handled the datagram");
    return mSeen;
  }

  int mPeerFd = -1;
  uint16_t mPeerPort = 0;
  sockaddr_in mTo{};
  android::sp<SocketWrapper> mWrapper;
  std::mutex mMutex;
  std::condition_variable mChanged;
  Seen mSeen;
};

// Lives for the whole run; the fuzzer ends the process without tearing down.
std::atomic<Receiver*> gReceiver{nullptr};

void Receiver::observeLine(const char* message) {
  Receiver* receiver = gReceiver.load();
  if (receiver != nullptr && strcmp(message, "receiveThread:recevie empty buffer ret=0") == 0) {
    receiver->countEmpty();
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
