// SPDX-License-Identifier: Apache-2.0
#include "support/stderr_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace quorin {
namespace test {

StderrCapture::StderrCapture(Into into) : mInto(into), mSaved(-1), mFile(-1) {
  fflush(stderr);
  mSaved = dup(STDERR_FILENO);
  if (into == Into::kFile) {
    char path[] = "/tmp/quorin_stderr_XXXXXX";
    mFile = mkstemp(path);
    if (mFile < 0) throw std::runtime_error("mkstemp failed");
    unlink(path);
    dup2(mFile, STDERR_FILENO);
    return;
  }
  int ends[2];
  if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
  mFile = ends[0];
  dup2(ends[1], STDERR_FILENO);
  close(ends[1]);
  mDrain = std::thread([this] {
    char chunk[4096];
    for (;;) {
      ssize_t got = read(mFile, chunk, sizeof(chunk));
      if (got <= 0) break;
      std::lock_guard<std::mutex> lock(mMutex);
      mDrained.append(chunk, static_cast<size_t>(got));
    }
  });
}

StderrCapture::~StderrCapture() {
  restore();
  close(mFile);
}

void StderrCapture::restore() {
  if (mRestored) return;
  mRestored = true;
  fflush(stderr);
  dup2(mSaved, STDERR_FILENO);  // drops the last write end of a pipe: the drain sees its end
  close(mSaved);
  if (mDrain.joinable()) mDrain.join();
}

std::string StderrCapture::text() {
  if (mInto == Into::kPipe) {
    restore();
    std::lock_guard<std::mutex> lock(mMutex);
    return mDrained;
  }
  fflush(stderr);
  std::string out;
  char chunk[4096];
  off_t offset = 0;
  for (;;) {
    ssize_t got = pread(mFile, chunk, sizeof(chunk), offset);
    if (got <= 0) break;
    out.append(chunk, static_cast<size_t>(got));
    offset += got;
  }
  return out;
}

}  // namespace test
}  // namespace quorin
