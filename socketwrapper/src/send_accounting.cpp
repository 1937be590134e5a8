// What every send path records: the datagrams and bytes that left, and each
// failed system call with its error line. writeSock and writeSockBatch count
// through here so that their figures agree.

#include <SocketWrapper.h>

#include "sw_log.h"

#include <cerrno>
#include <cstring>

namespace {

// The errors a caller is expected to handle; anything else is a fault.
bool isExpectedSendError(int error) {
  switch (error) {
    case EPERM:
    case EAGAIN:
    case EINVAL:
    case EMSGSIZE:
    case ENETUNREACH:
    case ECONNREFUSED:
      return true;
    default:
      return false;
  }
}

}  // namespace

void SocketWrapper::countSent(uint32_t datagrams, size_t bytes) {
  writeCount.fetch_add(datagrams, std::memory_order_relaxed);
  mSendDataUasage.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
}

// Logs and counts one failed send call; returns the caller's result for it.
int SocketWrapper::failSend(const char* function, int error) {
  writeFail.fetch_add(1, std::memory_order_relaxed);
  SW_LOGE("%s: socket write failed %s(%d)", function, strerror(error), error);
  if (!isExpectedSendError(error)) {
    SW_ASSERT_LINE("unexpect error_no=%d", error);
  }
  return -error;
}
