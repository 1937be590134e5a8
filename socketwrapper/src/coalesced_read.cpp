// SPDX-License-Identifier: Apache-2.0
#include "coalesced_read.h"

#include <SocketWrapper.h>

#include "socket_wrapper_impl.h"
#include "sw_log.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorin {
namespace sw {
namespace {

int readFlag(int sockfd, int* value) {
  socklen_t length = sizeof(*value);
  return getsockopt(sockfd, SOL_UDP, UDP_GRO, value, &length) == 0 ? 0 : errno;
}

}  // namespace

CoalescedRead::CoalescedRead(uint32_t rxInfo)
    : mRxInfo(rxInfo),
      mControlRoom(controlRoomFor(rxInfo, true)),
      mData(new uint8_t[kCoalescedCapacity]),
      mControl(new cmsghdr[mControlRoom / sizeof(cmsghdr)]) {}

int CoalescedRead::read(int sockfd) {
  struct iovec vector = {mData.get(), kCoalescedCapacity};
  struct msghdr message;
  memset(&message, 0, sizeof(message));
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = mControl.get();
  message.msg_controllen = mControlRoom;
  if (mRxInfo & RX_INFO_SOURCE) {
    message.msg_name = &mFacts.source;
    message.msg_namelen = sizeof(mFacts.source);
  }
  const ssize_t result = recvmsg(sockfd, &message, MSG_DONTWAIT | MSG_TRUNC);
  if (result < 0) return -1;
  readFacts(message, &mFacts);
  if ((mRxInfo & RX_INFO_ARRIVAL_TIME) && mFacts.timeNs < 0) mFacts.timeNs = realtimeNowNs();
  mLength = static_cast<size_t>(result);
  // A segment size as long as the packet or longer: one datagram after all.
  if (mFacts.segmentSize >= mLength) mFacts.segmentSize = 0;
  if (mFacts.segmentSize == 0) return 1;
  // The packet of the largest UDP payload fits the buffer: nothing was cut.
  mLength = std::min(mLength, kCoalescedCapacity);
  return static_cast<int>((mLength + mFacts.segmentSize - 1) / mFacts.segmentSize);
}

const uint8_t* CoalescedRead::datagram(size_t index, size_t* length) const {
  const size_t segment = mFacts.segmentSize;
  if (segment == 0) {
    *length = mLength;
    return mData.get();
  }
  const size_t offset = index * segment;
  *length = std::min(segment, mLength - offset);
  return mData.get() + offset;
}

bool applyCoalescing(int sockfd, bool wanted, bool* enabled) {
  if (wanted || *enabled) {
    const int value = wanted ? 1 : 0;
    if (setsockopt(sockfd, SOL_UDP, UDP_GRO, &value, sizeof(value)) == 0) {
      *enabled = wanted;
      if (wanted) return true;
    } else if (wanted) {
      const int error = errno;
      SW_LOGW("%s: UDP_GRO refused %s(%d), receiving without it", "receiveThread",
              SW_ERRNO_ARGS(error));
    }
  }
  int value = 0;
  return readFlag(sockfd, &value) == 0 && value != 0;
}

// A kernel before UDP_GRO does not know the option (ENOPROTOOPT); a socket of
// another protocol knows no UDP option at all (EOPNOTSUPP).
int coalescingOffered(int sockfd) {
  int value = 0;
  int error = 0;
  if (sockfd >= 0) {
    error = readFlag(sockfd, &value);
  } else {
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (probe < 0) return 0;  // the start will tell
    error = readFlag(probe, &value);
    close(probe);
  }
  return error == ENOPROTOOPT || error == EOPNOTSUPP ? ENOPROTOOPT : 0;
}

}  // namespace sw
}  // namespace quorin

int SocketWrapper::setRxGro(bool on) {
  // A running thread chose how to read when it started; a change now would
  // be silently ignored until the next start.
  if (m_bStarted.load()) return -EBUSY;
  if (on) {
    const int sockfd = mImpl->mSocketInUse.load(std::memory_order_relaxed) ? mParam.sockfd : -1;
    const int error = quorin::sw::coalescingOffered(sockfd);
    if (error != 0) return -error;
  }
  mImpl->mRxGro.store(on, std::memory_order_relaxed);
  return 0;
}
