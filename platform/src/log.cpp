// SPDX-License-Identifier: Apache-2.0
// Platform log stand-in: formats each call once and hands the text to one sink
// under a process-wide lock, so lines from concurrent threads never interleave
// and sinks need no locking of their own.

#include <android/log.h>
#include <quorin/log_sink.h>

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

std::recursive_mutex& sinkMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

quorin_log_sink_fn gSink = quorin_log_stderr_sink;
void* gSinkContext = nullptr;
std::atomic<int> gMinPriority{ANDROID_LOG_VERBOSE};

char priorityLetter(int prio) {
  static const char kLetters[] = "??VDIWEFS";
  if (prio < 0 || prio > ANDROID_LOG_SILENT) return '?';
  return kLetters[prio];
}

// Formats into a stack buffer first; only a long message costs an allocation.
// The attribute lets the compiler check callers' formats instead of warning
// about a non-literal one here.
__attribute__((format(printf, 1, 0))) std::string formatMessage(const char* fmt, va_list args) {
  char stackBuffer[1024];
  va_list copy;
  va_copy(copy, args);
  int length = vsnprintf(stackBuffer, sizeof(stackBuffer), fmt, copy);
  va_end(copy);
  if (length < 0) return std::string();
  if (static_cast<size_t>(length) < sizeof(stackBuffer)) return std::string(stackBuffer, length);
  std::string text(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(&text[0], text.size(), fmt, args);
  text.resize(static_cast<size_t>(length));
  return text;
}

void dispatch(int prio, const char* tag, const char* message) {
  std::lock_guard<std::recursive_mutex> lock(sinkMutex());
  gSink(gSinkContext, prio, tag ? tag : "", message);
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

}  // namespace

extern "C" {

void quorin_log_stderr_sink(void* /*context*/, int prio, const char* tag, const char* message) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &local);

  size_t messageLength = strlen(message);
  // The message's own newline ends the line; never add a second one.
  bool endsInNewline = messageLength > 0 && message[messageLength - 1] == '\n';
  char header[128];
  int headerLength = snprintf(header, sizeof(header), "%s.%03ld %5d %5ld %c %s: ", stamp,
                              static_cast<long>(now.tv_usec / 1000), static_cast<int>(getpid()),
                              static_cast<long>(syscall(SYS_gettid)), priorityLetter(prio), tag);
  std::string line;
  line.reserve(static_cast<size_t>(headerLength) + messageLength + 1);
  line.append(header, static_cast<size_t>(headerLength));
  line.append(message, messageLength);
  if (!endsInNewline) line.push_back('\n');
  // One write per line: the caller already holds the sink lock.
  writeAll(STDERR_FILENO, line.data(), line.size());
}

quorin_log_sink_fn quorin_log_set_sink(quorin_log_sink_fn sink, void* context) {
  std::lock_guard<std::recursive_mutex> lock(sinkMutex());
  quorin_log_sink_fn previous = gSink;
  gSink = sink ? sink : quorin_log_stderr_sink;
  gSinkContext = sink ? context : nullptr;
  return previous;
}

void quorin_log_set_min_priority(int prio) { gMinPriority.store(prio, std::memory_order_relaxed); }

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  if (prio < gMinPriority.load(std::memory_order_relaxed)) return 0;
  int savedErrno = errno;
  va_list args;
  va_start(args, fmt);
  std::string message = formatMessage(fmt, args);
  va_end(args);
  dispatch(prio, tag, message.c_str());
  errno = savedErrno;
  return static_cast<int>(message.size());
}

void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string message = fmt ? formatMessage(fmt, args) : std::string("assertion failed");
  va_end(args);
  if (cond) message = std::string(cond) + " " + message;
  dispatch(ANDROID_LOG_FATAL, tag, message.c_str());
  abort();
}

}  // extern "C"
