// SPDX-License-Identifier: Apache-2.0
// Turning the record in force into a working, configured UDP socket, and a
// later set's changes into changes of that socket.

#include <SocketWrapper.h>

#include <NetdClient.h>
#include <cutils/qtaguid.h>

#include "socket_address.h"
#include "socket_wrapper_impl.h"
#include "sw_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t kTxQueueMark = 0xC0000000u;

// The first failure of a set-up is the one its caller is told of; the steps
// after it run all the same, as they always did.
class FirstFailure {
 public:
  void note(int error) {
    if (mError == 0) mError = error;
  }
  int error() const { return mError; }

 private:
  int mError = 0;
};

// The platform's accounting answers a negative errno; any other refusal is
// reported as an I/O error.
int errorOfAccounting(int result) { return result < 0 ? -result : EIO; }

int setIntOption(int fd, int level, int option, int value) {
  return setsockopt(fd, level, option, &value, sizeof(value));
}

// REQUIRES: protocol_version 0 or 1. Returns 0, or the errno of the refused
// option of the socket's own family.
int setTrafficClass(int sockfd, int32_t protocolVersion, uint32_t trafficClass) {
  int rc;
  if (protocolVersion == 1) {
    rc = setIntOption(sockfd, IPPROTO_IPV6, IPV6_TCLASS, static_cast<int>(trafficClass));
  } else {
    const uint8_t tos = static_cast<uint8_t>(trafficClass & 0xFF);
    rc = setsockopt(sockfd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
  }
  const int error = rc != 0 ? errno : 0;
  if (protocolVersion == 1) {
    // IPV6_TCLASS marks only native IPv6 traffic; IPv4-mapped traffic leaves
    // with the IP_TOS byte. Linux takes IP_TOS on every IPv6 socket, IPv6-only
    // ones included, where it is never used; its result is not examined, as
    // the traffic class above is the marking that counts.
    const int tos = static_cast<int>(trafficClass & 0xFF);
    (void)setsockopt(sockfd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
  }
  return error;
}

int applyTypeOfService(int sockfd, const Sock_param& param, uint32_t ecn) {
  SW_LOGI("set ToS val: 0x%x\n", param.dscp);
  SW_CHECK(param.protocol_version == 0 || param.protocol_version == 1, "%s: uknow domain %d",
           "setSock", param.protocol_version);
  const int error = setTrafficClass(sockfd, param.protocol_version, (param.dscp << 2) | ecn);
  if (error != 0) {
    SW_ASSERT_LINE("%s: socket setsockopt dscp failed %s(%d)", "setSock", SW_ERRNO_ARGS(error));
  }
  return error;
}

int applyPriority(int sockfd, const Sock_param& param) {
  SW_LOGI("set CoS val: 0x%x\n", param.cos);
  if (setIntOption(sockfd, SOL_SOCKET, SO_PRIORITY, static_cast<int>(param.cos)) != 0) {
    int error = errno;
    SW_ASSERT_LINE("%s: socket setsockopt pirority failed %s(%d)", "setSock", SW_ERRNO_ARGS(error));
    return error;
  }
  return 0;
}

int bindToInterface(int sockfd, const Sock_param& param) {
  struct ifreq request;
  memset(&request, 0, sizeof(request));
  static_assert(sizeof(request.ifr_name) == sizeof(param.ifname), "interface name width");
  memcpy(request.ifr_name, param.ifname, sizeof(request.ifr_name));
  request.ifr_name[sizeof(request.ifr_name) - 1] = '\0';

  // The field may hold 16 characters and no NUL: show them, read nothing beyond.
  char shownName[sizeof(param.ifname) + 1];
  const size_t nameLength = strnlen(param.ifname, sizeof(param.ifname));
  memcpy(shownName, param.ifname, nameLength);
  shownName[nameLength] = '\0';
  SW_LOGI("set ifname: size=%zu sockfd=%d str=%s:%s\n", nameLength, sockfd, shownName,
          request.ifr_name);
  FirstFailure failure;
  if (setsockopt(sockfd, SOL_SOCKET, SO_BINDTODEVICE, &request, sizeof(request)) != 0) {
    int error = errno;
    SW_ASSERT_LINE("%s: socket SO_BINDTODEVICE failed %s(%d)", "setSock", SW_ERRNO_ARGS(error));
    failure.note(error);
  }
  if (param.tx_queue_mark == kTxQueueMark &&
      setIntOption(sockfd, SOL_SOCKET, SO_MARK, static_cast<int>(param.tx_queue_mark)) != 0) {
    int error = errno;
    SW_ASSERT_LINE("%s: socket SO_MARK failed %s(%d), tx_queue_mark: 0x%x", "setSock",
                   SW_ERRNO_ARGS(error), param.tx_queue_mark);
    failure.note(error);
  }
  return failure.error();
}

// A network the platform cannot select is no failure while the mark that
// stands in for it takes.
int selectNetwork(int sockfd, const Sock_param& param) {
  SW_LOGI("set network_id: 0x%x, sockfd=%d, uid=%d\n", param.network_id, sockfd, param.uid);
  if (setNetworkForSocket(param.network_id, sockfd) >= 0) return 0;
  SW_LOGI("setNetworkForSocket fail maybe J6 md\n");
  if (setIntOption(sockfd, SOL_SOCKET, SO_MARK, static_cast<int>(param.network_id)) != 0) {
    int error = errno;
    SW_ASSERT_LINE("%s: socket SO_MARK failed %s(%d)", "setSock", SW_ERRNO_ARGS(error));
    return error;
  }
  return 0;
}

int bindToInterfaceOrNetwork(int sockfd, const Sock_param& param) {
  if (param.ifname[0] != '\0') return bindToInterface(sockfd, param);
  if (param.network_id != 0) return selectNetwork(sockfd, param);
  SW_LOGW("skip to set network_id/ifname <= 0\n");
  return 0;
}

int tagSocket(int sockfd, const Sock_param& param) {
  const int result =
      qtaguid_tagSocket(sockfd, static_cast<int>(param.tag), static_cast<uid_t>(param.uid));
  if (result == 0) return 0;
  SW_LOGE("Failed tagging socket %d for uid %d (My UID=%d)", sockfd, param.uid,
          static_cast<int>(geteuid()));
  return errorOfAccounting(result);
}

void untagSocket(int sockfd) {
  if (qtaguid_untagSocket(sockfd) != 0) {
    SW_LOGE("Failed untagging socket %d (My UID=%d)", sockfd, static_cast<int>(geteuid()));
  }
}

int applyBlockingMode(int sockfd, const Sock_param& param) {
  const int flags = fcntl(sockfd, F_GETFL, 0);
  const int readError = errno;
  if (param.isBlock) {
    SW_LOGI("mParam.isBlock = true, socket stay in blocking mode");
    return 0;
  }
  if (flags < 0) {
    // Writing back flags we could not read would clobber them.
    SW_LOGE("%s: socket set to non-blocking failed %s(%d)", "setSock", SW_ERRNO_ARGS(readError));
    return readError;
  }
  if (fcntl(sockfd, F_SETFL, flags | O_NONBLOCK) == 0) {
    SW_LOGI("set to non-blocking, flags=%d", flags);
    return 0;
  }
  int error = errno;
  SW_LOGE("%s: socket set to non-blocking failed %s(%d)", "setSock", SW_ERRNO_ARGS(error));
  return error;
}

int applyBufferSizes(int sockfd, const Sock_param& param) {
  FirstFailure failure;
  if (param.sendBufferSize != 0) {
    if (setIntOption(sockfd, SOL_SOCKET, SO_SNDBUF, param.sendBufferSize) == 0) {
      SW_LOGW("set socket sendbuf size (%d) success\n", param.sendBufferSize);
    } else {
      int error = errno;
      SW_ASSERT_LINE("%s: set socket sendbuf size (%d) fail %s(%d)", "setSock",
                     param.sendBufferSize, SW_ERRNO_ARGS(error));
      failure.note(error);
    }
  } else {
    SW_LOGI("sendBufferSize = 0");
  }
  if (param.recvBufferSize != 0) {
    if (setIntOption(sockfd, SOL_SOCKET, SO_RCVBUF, param.recvBufferSize) == 0) {
      SW_LOGW("set socket recvbuf size (%d) success\n", param.recvBufferSize);
    } else {
      int error = errno;
      SW_ASSERT_LINE("%s: set socket recvbuf size (%d) fail %s(%d)", "setSock",
                     param.recvBufferSize, SW_ERRNO_ARGS(error));
      failure.note(error);
    }
  } else {
    SW_LOGI("recvBufferSize = 0");
  }
  return failure.error();
}

}  // namespace

// Kept returning 0 for the binary interface: setParam tells the failures.
int SocketWrapper::setSock() {
  (void)mImpl->setUp();
  return 0;
}

int SocketWrapper::Impl::setUp() {
  Sock_param& inForce = mOwner.mParam;
  SW_LOGI("%s:enter, sockfd=%d, protocol=%d, port=%d", "setSock", inForce.sockfd,
          inForce.protocol_version, inForce.peer_port);
  if (inForce.sockfd < 0) {
    SW_LOGI("socket is not exist, create myself! ");
    int created = mOwner.createSock();
    if (created < 0) {
      const int error = errno;
      // Nothing to configure: the object stays without a socket and the
      // sticky error keeps the data path from touching descriptor -1.
      inForce.sockfd = -1;
      setStickyError(error);
      return error;
    }
    inForce.sockfd = created;
    mOwner.mSelfCreated = true;
  }
  mSocketInUse.store(true, std::memory_order_relaxed);
  settleReleasedSocket(inForce.sockfd);

  const int sockfd = inForce.sockfd;
  FirstFailure failure;
  failure.note(applyTypeOfService(sockfd, inForce, mEcn));
  failure.note(applyPriority(sockfd, inForce));
  if (mOwner.mSelfCreated) {
    failure.note(bindToInterfaceOrNetwork(sockfd, inForce));
    failure.note(connectToPeer());
  }
  failure.note(tagSocket(sockfd, inForce));
  failure.note(applyBlockingMode(sockfd, inForce));
  failure.note(applyBufferSizes(sockfd, inForce));
  return failure.error();
}

void SocketWrapper::Impl::setStickyError(int error) {
  int none = 0;
  mStickyError.compare_exchange_strong(none, error);
  mOwner.mSockError.store(true);
}

int SocketWrapper::Impl::resultOf(int error) const {
  const int sticky = mStickyError.load();
  return -(sticky != 0 ? sticky : error);
}

int SocketWrapper::setEcn(uint32_t ecn) {
  if (ecn > 3) return -EINVAL;
  mImpl->mEcn = ecn;
  // Before the first set there is no socket: its set-up applies the value.
  if (!mImpl->mSocketInUse.load(std::memory_order_relaxed)) return 0;
  const uint32_t trafficClass = (mParam.dscp << 2) | ecn;
  SW_LOGI("%s:enter ecn=%u, tos=0x%x", "setEcn", ecn, trafficClass);
  const int error = setTrafficClass(mParam.sockfd, mParam.protocol_version, trafficClass);
  if (error != 0) {
    SW_ASSERT_LINE("%s: socket setsockopt dscp failed %s(%d)", "setEcn", SW_ERRNO_ARGS(error));
    return -error;
  }
  return 0;
}

int SocketWrapper::createSock() {
  SW_LOGI("%s:enter", "createSock");
  sockaddr_storage local;
  const socklen_t length = quorin::sw::buildSocketAddress(mParam.protocol_version, mParam.local_ip,
                                                          mParam.local_port, &local);
  SW_CHECK(length != 0, "%s: uknow protocol_version %d", "createSock", mParam.protocol_version);
  const int sockfd = socket(quorin::sw::familyOf(mParam.protocol_version), SOCK_DGRAM, IPPROTO_UDP);
  if (sockfd < 0) {
    int error = errno;
    SW_ASSERT_LINE("%s: socket create failed %s(%d)", "createSock", SW_ERRNO_ARGS(error));
    errno = error;  // kept past the log line, for the set-up to report
    return -1;
  }
  if (bind(sockfd, reinterpret_cast<sockaddr*>(&local), length) != 0) {
    int error = errno;
    SW_ASSERT_LINE("%s: socket bind failed %s(%d)", "createSock", SW_ERRNO_ARGS(error));
    close(sockfd);
    errno = error;  // the bind's, not the close's or the log's
    return -1;
  }
  return sockfd;
}

void SocketWrapper::setUdpConnect() { (void)mImpl->connectToPeer(); }

int SocketWrapper::Impl::connectToPeer() {
  const Sock_param& inForce = mOwner.mParam;
  SW_LOGI("%s:enter", "setUdpConnect");
  sockaddr_storage peer;
  const socklen_t length = quorin::sw::buildSocketAddress(inForce.protocol_version, inForce.peer_ip,
                                                          inForce.peer_port, &peer);
  SW_CHECK(length != 0, "%s: uknow domain %d", "setUdpConnect", inForce.protocol_version);
  if (connect(inForce.sockfd, reinterpret_cast<sockaddr*>(&peer), length) != 0) {
    int error = errno;
    SW_LOGE("%s: socket connect failed %s(%d)", "setUdpConnect", SW_ERRNO_ARGS(error));
    setStickyError(error);
    return error;
  }
  return 0;
}

int SocketWrapper::dumpAddr(struct sockaddr* addr) {
  SW_LOGI("%s:enter", "dumpAddr");
  char text[256];
  memset(text, 0, sizeof(text));
  if (addr->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    SW_LOGI("    ip:%s, port:%d", text, ntohs(v6->sin6_port));
    return 0;
  }
  if (addr->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    SW_LOGI("    ip:%s, port:%d", text, ntohs(v4->sin_port));
    return 0;
  }
  SW_LOGE("    unknow family type %d", addr->sa_family);
  return -1;
}

// A record with peer port 0 leaves the object unset, so the next setParam is
// again a first set, which replaces the socket in use: until its set-up has a
// socket, the object has none. A socket created by the earlier set must not
// leak; an adopted one stays its caller's.
void SocketWrapper::Impl::releaseEarlierSocket() {
  if (!mSocketInUse.load(std::memory_order_relaxed)) return;
  mSocketInUse.store(false, std::memory_order_relaxed);
  rememberReleasedSocket(mOwner.mParam.sockfd);
  if (!mOwner.mSelfCreated) return;
  untagSocket(mOwner.mParam.sockfd);
  close(mOwner.mParam.sockfd);
  mOwner.mSelfCreated = false;
}

int SocketWrapper::Impl::applyLaterSet(const Sock_param& param) {
  Sock_param& inForce = mOwner.mParam;
  FirstFailure failure;
  SW_LOGI("%s: param change %d", "setParam", inForce.peer_port);
  if (param.peer_port != inForce.peer_port) {
    SW_LOGI("%s: peer port from %d to %d and put address", "setParam", inForce.peer_port,
            param.peer_port);
    inForce.peer_port = param.peer_port;
    memcpy(inForce.peer_ip, param.peer_ip, sizeof(inForce.peer_ip));
    failure.note(connectToPeer());
  }
  if (param.tag != inForce.tag) {
    SW_LOGI("%s: tag from 0x%x to 0x%x", "setParam", inForce.tag, param.tag);
    inForce.tag = param.tag;
    SW_LOGI("%s: RegisterSocketUserTag fd[%d] uid[%d] tag[0x%x]", "setParam", inForce.sockfd,
            inForce.uid, inForce.tag);
    // An untag that finds no tag is no failure: the tag after it is what
    // the caller asked for, and it fails too where the socket is unusable.
    untagSocket(inForce.sockfd);
    failure.note(tagSocket(inForce.sockfd, inForce));
  }
  return failure.error();
}
