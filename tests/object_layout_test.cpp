// SPDX-License-Identifier: Apache-2.0
// The object's size is part of the binary interface: callers allocate it with
// `new`, so code built against one version allocates what that version's
// header lays out. It is the original members and one pointer to the
// implementation record, and stays so while capabilities are added; a change
// here needs a new major version.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorin {
namespace test {
namespace {

// The members the object has always had, in their order and with their types,
// and the one pointer beside them.
struct OriginalMembersAndOnePointer : public android::RefBase {
  Sock_param mParam;
  RxCallBack mRxCb;
  void* mCookie;
  std::atomic<bool> m_bStarted;
  bool mSelfCreated;
  pthread_t mThread;
  int readPipe;
  int writePipe;
  std::atomic<int64_t> mSendDataUasage;
  std::atomic<int64_t> mrecvDataUasage;
  std::atomic<bool> mSockError;
  std::atomic<uint64_t> writeCount;
  std::atomic<uint64_t> writeFail;
  std::atomic<uint32_t> receiveCount;
  void* mImpl;
};

TEST(ObjectLayoutTest, IsTheOriginalMembersAndOnePointer) {
  EXPECT_EQ(sizeof(OriginalMembersAndOnePointer), sizeof(SocketWrapper));
  EXPECT_EQ(alignof(OriginalMembersAndOnePointer), alignof(SocketWrapper));
#if defined(__LP64__)
  // What binaries built against 3.x allocate on 64-bit Linux (x86_64, aarch64).
  EXPECT_EQ(208u, sizeof(SocketWrapper));
#endif
}

}  // namespace
}  // namespace test
}  // namespace quorin
