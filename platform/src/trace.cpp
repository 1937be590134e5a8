// SPDX-License-Identifier: Apache-2.0
#include <cutils/trace.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace {

std::atomic<uint64_t> gEnabledTags{0};

struct Sink {
  quorin_trace_sink_fn fn;
  void* context;
};

std::mutex gSinkMutex;
Sink gSink{nullptr, nullptr};

struct MarkerFile {
  int fd;
  int error;  // Of the first path's open, when none opened.
};

// Opened once, at the first marker or question, and kept.
const MarkerFile& markerFile() {
  static const MarkerFile file = [] {
    const char* const kPaths[] = {"/sys/kernel/tracing/trace_marker",
                                  "/sys/kernel/debug/tracing/trace_marker"};
    int firstError = 0;
    for (const char* path : kPaths) {
      const int opened = open(path, O_WRONLY | O_CLOEXEC);
      if (opened >= 0) return MarkerFile{opened, 0};
      if (firstError == 0) firstError = errno;
    }
    return MarkerFile{-1, firstError};
  }();
  return file;
}

void writeMarker(char phase, const char* name, int32_t cookie) {
  const int fd = markerFile().fd;
  if (fd < 0) return;
  char line[256];
  int length = snprintf(line, sizeof(line), "%c|%d|%s|%d", phase, static_cast<int>(getpid()), name,
                        static_cast<int>(cookie));
  if (length <= 0) return;
  if (static_cast<size_t>(length) >= sizeof(line)) length = sizeof(line) - 1;
  ssize_t ignored = write(fd, line, static_cast<size_t>(length));
  (void)ignored;
}

void emit(char phase, const char* name, int32_t cookie) {
  Sink sink;
  {
    std::lock_guard<std::mutex> lock(gSinkMutex);
    sink = gSink;
  }
  if (sink.fn) {
    sink.fn(sink.context, phase, name, cookie);
  } else {
    writeMarker(phase, name, cookie);
  }
}

}  // namespace

extern "C" {

uint64_t atrace_get_enabled_tags(void) { return gEnabledTags.load(std::memory_order_relaxed); }

void atrace_async_begin_body(const char* name, int32_t cookie) { emit('S', name, cookie); }

void atrace_async_end_body(const char* name, int32_t cookie) { emit('F', name, cookie); }

void quorin_trace_set_enabled_tags(uint64_t tags) {
  gEnabledTags.store(tags, std::memory_order_relaxed);
}

void quorin_trace_set_sink(quorin_trace_sink_fn sink, void* context) {
  std::lock_guard<std::mutex> lock(gSinkMutex);
  gSink = Sink{sink, context};
}

int quorin_trace_marker_error(void) { return markerFile().error; }

}  // extern "C"
