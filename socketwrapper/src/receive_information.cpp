// Receive information: what the receive thread records about each datagram
// beside its bytes, when the caller asks for it.

#include <SocketWrapper.h>

#include <cerrno>

namespace {

constexpr uint32_t kKnownRxInfo = RX_INFO_ARRIVAL_TIME | RX_INFO_TOS;

}  // namespace

int SocketWrapper::setRxInfo(uint32_t mask) {
  if ((mask & ~kKnownRxInfo) != 0) return -EINVAL;
  // A running thread read its mask when it started; a change now would be
  // silently ignored until the next start.
  if (m_bStarted.load()) return -EBUSY;
  mRxInfo.store(mask, std::memory_order_relaxed);
  return 0;
}
