// SPDX-License-Identifier: Apache-2.0
#include "compare/scenarios/bare_poll_thread.h"

#include "testkit/thread_probe.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace quorin {
namespace bench {
namespace compare {

BarePollThread::BarePollThread(int fd) {
  int fds[2];
  if (pipe(fds) != 0) {
    perror("pipe");
    abort();
  }
  mReadPipe = fds[0];
  mWritePipe = fds[1];
  mThread = std::thread([this, fd] { run(fd); });
}

BarePollThread::~BarePollThread() {
  if (mThread.joinable()) stop();
  close(mReadPipe);
  close(mWritePipe);
}

void BarePollThread::run(int fd) {
  mTid.store(testkit::currentTid(), std::memory_order_release);
  while (!mStopping.load(std::memory_order_acquire)) {
    struct pollfd waitSet[2] = {{fd, POLLIN, 0}, {mReadPipe, POLLIN, 0}};
    if (poll(waitSet, 2, 500) > 0 && (waitSet[1].revents & POLLIN)) {
      char scratch[80];
      const ssize_t ignored = read(mReadPipe, scratch, sizeof(scratch));
      (void)ignored;
    }
  }
}

void BarePollThread::stop() {
  mStopping.store(true, std::memory_order_release);
  const ssize_t ignored = write(mWritePipe, "\n", 1);
  (void)ignored;
  mThread.join();
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
