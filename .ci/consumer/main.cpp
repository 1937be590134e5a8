// SPDX-License-Identifier: Apache-2.0
// Sets up a SocketWrapper on loopback whose socket is connected to itself,
// sends one datagram and waits for it to come back through the callback.
// Exit status 0 when it arrives with its sequence number and the version
// header agrees with the package's version, 1 otherwise.
#include <SocketWrapper.h>
#include <SocketWrapperVersion.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

struct Inbox {
  std::mutex mutex;
  std::condition_variable arrived;
  int sequence = -1;
};

int onPacket(void* cookie, const android::sp<android::ABuffer>& packet) {
  auto* inbox = static_cast<Inbox*>(cookie);
  std::lock_guard<std::mutex> lock(inbox->mutex);
  inbox->sequence = packet->int32Data();
  inbox->arrived.notify_all();
  return 0;
}

// A UDP socket on 127.0.0.1, connected to its own address.
int selfConnectedSocket(sockaddr_in* address) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  memset(address, 0, sizeof(*address));
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(*address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(address), length) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(address), length) != 0) {
    perror("self-connected socket");
    return -1;
  }
  return fd;
}

}  // namespace

// The package's version as its build found it (find_package or pkg-config).
bool versionHeaderAgrees() {
  char fromHeader[32];
  snprintf(fromHeader, sizeof(fromHeader), "%d.%d.%d", QUORIN_SOCKETWRAPPER_VERSION_MAJOR,
           QUORIN_SOCKETWRAPPER_VERSION_MINOR, QUORIN_SOCKETWRAPPER_VERSION_PATCH);
  printf("version header %s, package %s\n", fromHeader, QUORIN_EXPECTED_VERSION);
  return strcmp(fromHeader, QUORIN_EXPECTED_VERSION) == 0 &&
         strcmp(QUORIN_SOCKETWRAPPER_VERSION_STRING, QUORIN_EXPECTED_VERSION) == 0;
}

int main() {
  if (!versionHeaderAgrees()) return 1;
  sockaddr_in address;
  const int fd = selfConnectedSocket(&address);
  if (fd < 0) return 1;

  Sock_param param;
  memset(&param, 0, sizeof(param));
  param.protocol_version = 0;
  param.sockfd = fd;  // Adopted: the library neither binds nor closes it.
  param.dscp = 46;
  param.isBlock = true;
  memcpy(param.peer_ip, &address.sin_addr, sizeof(address.sin_addr));
  param.peer_port = ntohs(address.sin_port);

  Inbox inbox;
  int received = -1;
  {
    android::sp<SocketWrapper> stream = new SocketWrapper();
    stream->setParam(param);
    stream->setRxCallBack(&inbox, onPacket);
    android::sp<android::ABuffer> packet = new android::ABuffer(32);
    memset(packet->data(), 0, packet->size());
    packet->data()[0] = 0x80;  // RTP version 2, sequence number 0x1234.
    packet->data()[2] = 0x12;
    packet->data()[3] = 0x34;
    const int sent = stream->writeSock(packet);
    std::unique_lock<std::mutex> lock(inbox.mutex);
    inbox.arrived.wait_for(lock, std::chrono::seconds(5), [&] { return inbox.sequence >= 0; });
    received = inbox.sequence;
    lock.unlock();
    stream->setRxCallBack(nullptr, nullptr);
    printf("sent %d bytes, received sequence number %d\n", sent, received);
  }
  close(fd);
  return received == 0x1234 ? 0 : 1;
}
