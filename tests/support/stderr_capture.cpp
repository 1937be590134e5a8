#include "support/stderr_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace quorin {
namespace test {

StderrCapture::StderrCapture() : mSaved(-1), mFile(-1) {
  char path[] = "/tmp/quorin_stderr_XXXXXX";
  mFile = mkstemp(path);
  if (mFile < 0) throw std::runtime_error("mkstemp failed");
  unlink(path);
  fflush(stderr);
  mSaved = dup(STDERR_FILENO);
  dup2(mFile, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  fflush(stderr);
  dup2(mSaved, STDERR_FILENO);
  close(mSaved);
  close(mFile);
}

std::string StderrCapture::text() const {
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
