// SPDX-License-Identifier: Apache-2.0
// Receive information: what the receive thread records about each datagram
// beside its bytes, when the caller asks for it.

#include "receive_information.h"

#include <SocketWrapper.h>

#include "socket_wrapper_impl.h"
#include "source_text.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace quorin {
namespace sw {
namespace {

constexpr uint32_t kKnownRxInfo = RX_INFO_ARRIVAL_TIME | RX_INFO_TOS | RX_INFO_SOURCE;

constexpr const char* kTimeKey = "rx-time-ns";
constexpr const char* kTosKey = "rx-tos";
constexpr const char* kOriginalSizeKey = "rx-original-size";
constexpr const char* kSourceKey = "rx-source";

// Room for the library's own control messages and for every one that a
// caller's options on an adopted socket may add beside them: the kernel
// writes them in an order of its own, and whatever does not fit is lost
// (MSG_CTRUNC), the library's among them. SO_TIMESTAMP's timeval takes what
// SO_TIMESTAMPNS's timespec takes.
constexpr size_t kControlSize =
    CMSG_SPACE(sizeof(struct timespec)) + CMSG_SPACE(3 * sizeof(struct timespec)) +  // stamps
    CMSG_SPACE(sizeof(uint32_t)) +                                                   // SO_RXQ_OVFL
    CMSG_SPACE(sizeof(struct in_pktinfo)) + CMSG_SPACE(sizeof(struct in6_pktinfo)) +
    CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(int)) +  // IP_TTL, IPV6_HOPLIMIT
    CMSG_SPACE(1) + CMSG_SPACE(sizeof(int)) +            // IP_TOS, IPV6_TCLASS
    CMSG_SPACE(sizeof(struct sockaddr_in)) + CMSG_SPACE(sizeof(struct sockaddr_in6)) +
    CMSG_SPACE(sizeof(int));  // UDP_GRO's segment size

void setFlag(int sockfd, int level, int option, bool on) {
  const int value = on ? 1 : 0;
  (void)setsockopt(sockfd, level, option, &value, sizeof(value));
}

void applyBit(int sockfd, bool ipv6, uint32_t bit, uint32_t mask, uint32_t* enabled) {
  const bool wanted = (mask & bit) != 0;
  // The default, never asked for: no system call at all.
  if (!wanted && (*enabled & bit) == 0) return;
  if (bit == RX_INFO_ARRIVAL_TIME) {
    setFlag(sockfd, SOL_SOCKET, SO_TIMESTAMPNS, wanted);
  } else {
    setFlag(sockfd, IPPROTO_IP, IP_RECVTOS, wanted);
    if (ipv6) setFlag(sockfd, IPPROTO_IPV6, IPV6_RECVTCLASS, wanted);
  }
  *enabled = wanted ? (*enabled | bit) : (*enabled & ~bit);
}

int64_t nanosecondsOf(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

bool carries(const cmsghdr* header, size_t payload) {
  return header->cmsg_len >= CMSG_LEN(payload);
}

void readControlMessage(const cmsghdr* header, ArrivalFacts* facts) {
  const unsigned char* data = CMSG_DATA(header);
  if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS &&
      carries(header, sizeof(struct timespec))) {
    struct timespec stamp;
    memcpy(&stamp, data, sizeof(stamp));
    facts->timeNs = nanosecondsOf(stamp);
  } else if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TOS &&
             carries(header, 1)) {
    facts->trafficClass = data[0];
  } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_TCLASS &&
             carries(header, sizeof(int))) {
    int value;
    memcpy(&value, data, sizeof(value));
    facts->trafficClass = value & 0xFF;
  } else if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO &&
             carries(header, sizeof(int))) {
    int value;
    memcpy(&value, data, sizeof(value));
    facts->segmentSize = value > 0 ? static_cast<size_t>(value) : 0;
  }
}

}  // namespace

// The sender's address needs no option: recvmsg names it when asked.
void applyReceiveOptions(int sockfd, bool ipv6, uint32_t mask, uint32_t* enabled) {
  applyBit(sockfd, ipv6, RX_INFO_ARRIVAL_TIME, mask, enabled);
  applyBit(sockfd, ipv6, RX_INFO_TOS, mask, enabled);
}

size_t controlRoomFor(uint32_t mask, bool coalesced) {
  if (!coalesced && (mask & (RX_INFO_ARRIVAL_TIME | RX_INFO_TOS)) == 0) return 0;
  return (kControlSize + sizeof(cmsghdr) - 1) / sizeof(cmsghdr) * sizeof(cmsghdr);
}

void readFacts(const msghdr& message, ArrivalFacts* facts) {
  facts->timeNs = -1;
  facts->trafficClass = -1;
  facts->segmentSize = 0;
  // Without room asked for, the caller's own messages are cut on purpose.
  facts->controlCut = message.msg_control != nullptr && (message.msg_flags & MSG_CTRUNC) != 0;
  facts->sourceLength = message.msg_name != nullptr ? message.msg_namelen : 0;
  if (message.msg_control == nullptr) return;
  for (const cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(header))) {
    readControlMessage(header, facts);
  }
}

int64_t realtimeNowNs() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return nanosecondsOf(now);
}

void recordFacts(android::AMessage* meta, uint32_t mask, const ArrivalFacts& facts,
                 ssize_t fullLength, size_t delivered, SourceTexts* sources) {
  if ((mask & RX_INFO_ARRIVAL_TIME) && facts.timeNs >= 0) meta->setInt64(kTimeKey, facts.timeNs);
  if ((mask & RX_INFO_TOS) && facts.trafficClass >= 0) meta->setInt32(kTosKey, facts.trafficClass);
  if ((mask & RX_INFO_SOURCE) && facts.sourceLength != 0) {
    const std::string& text = sources->of(facts.source, facts.sourceLength);
    if (!text.empty()) meta->setString(kSourceKey, text);
  }
  if (fullLength > static_cast<ssize_t>(delivered)) {
    meta->setInt32(kOriginalSizeKey,
                   static_cast<int32_t>(std::min<ssize_t>(fullLength, INT32_MAX)));
  }
}

}  // namespace sw
}  // namespace quorin

int SocketWrapper::setRxInfo(uint32_t mask) {
  if ((mask & ~quorin::sw::kKnownRxInfo) != 0) return -EINVAL;
  // A running thread read its mask when it started; a change now would be
  // silently ignored until the next start.
  if (m_bStarted.load()) return -EBUSY;
  mImpl->mRxInfo.store(mask, std::memory_order_relaxed);
  return 0;
}
