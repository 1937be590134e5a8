// SPDX-License-Identifier: Apache-2.0
#include "cli/library_log.h"

#include "session/clock.h"

#include <android/log.h>

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace rtp_probe {
namespace {

constexpr size_t kFileBufferBytes = size_t{64} << 10;

// Warnings the library gives for the course a probe run takes on purpose: no
// interface or network asked for, a buffer size set as asked. Counted or
// shown they would say "something is wrong" on every run, so they are taken
// as informational lines are.
struct RoutineWarning {
  const char* start;
  const char* end;
};

const RoutineWarning kRoutineWarnings[] = {
    {"skip to set network_id/ifname <= 0", "\n"},
    {"set socket sendbuf size (", ") success\n"},
    {"set socket recvbuf size (", ") success\n"},
};

bool isRoutineWarning(const char* message) {
  const size_t length = strlen(message);
  for (const RoutineWarning& routine : kRoutineWarnings) {
    const size_t start = strlen(routine.start);
    const size_t end = strlen(routine.end);
    if (length >= start + end && strncmp(message, routine.start, start) == 0 &&
        strcmp(message + length - end, routine.end) == 0) {
      return true;
    }
  }
  return false;
}

char priorityLetter(int prio) {
  static const char kLetters[] = "??VDIWEFS";
  if (prio < 0 || prio > ANDROID_LOG_SILENT) return '?';
  return kLetters[prio];
}

// The platform's standard-error form: MM-DD HH:MM:SS.mmm  PID  TID P TAG: message
std::string threadtimeLine(int prio, const char* tag, const char* message) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &local);
  char header[128];
  snprintf(header, sizeof(header), "%s.%03ld %5d %5ld %c ", stamp,
           static_cast<long>(now.tv_usec / 1000), static_cast<int>(getpid()),
           static_cast<long>(syscall(SYS_gettid)), priorityLetter(prio));
  std::string line = std::string(header) + tag + ": " + message;
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

std::string leftOutLine(const char* what, uint64_t lines, uint64_t limit) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const std::string limitText =
      limit % kMiB == 0 ? std::to_string(limit / kMiB) + " MiB" : std::to_string(limit) + " bytes";
  return "rtp-probe: " + std::string(what) + ": " + std::to_string(lines) +
         " more lines of the library's log left out past " + limitText;
}

void writeAll(int fd, const std::string& text) {
  const char* data = text.data();
  size_t size = text.size();
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<size_t>(written);
  }
}

}  // namespace

std::unique_ptr<LibraryLog> LibraryLog::install(const LibraryLogSettings& settings,
                                                std::string* problem) {
  FILE* file = nullptr;
  if (!settings.path.empty()) {
    file = fopen(settings.path.c_str(), "we");
    if (file == nullptr) {
      *problem = "--log: '" + settings.path + "': " + strerror(errno);
      return nullptr;
    }
  }
  std::unique_ptr<LibraryLog> log(new LibraryLog(settings, file));
  // Lines nobody takes are dropped before the library formats them.
  const bool everyLine = settings.verbose || file != nullptr;
  quorin_log_set_min_priority(everyLine ? ANDROID_LOG_VERBOSE : ANDROID_LOG_WARN);
  log->mPreviousSink = quorin_log_set_sink(&LibraryLog::sink, log.get());
  return log;
}

LibraryLog::LibraryLog(const LibraryLogSettings& settings, FILE* file)
    : mSettings(settings), mEcho(!settings.quiet && !settings.verbose), mFile(file) {
  if (mFile != nullptr) setvbuf(mFile, nullptr, _IOFBF, kFileBufferBytes);
}

LibraryLog::~LibraryLog() {
  quorin_log_set_sink(mPreviousSink, nullptr);
  closeFile();
}

void LibraryLog::sink(void* context, int prio, const char* tag, const char* message) {
  static_cast<LibraryLog*>(context)->take(prio, tag, message);
}

// On the library's threads, one at a time (the platform holds its lock).
void LibraryLog::take(int prio, const char* tag, const char* message) {
  const bool counted =
      prio >= ANDROID_LOG_WARN && !(prio == ANDROID_LOG_WARN && isRoutineWarning(message));
  const bool fatal = prio >= ANDROID_LOG_FATAL;
  std::string line;
  if (mFile != nullptr || mSettings.verbose || fatal) line = threadtimeLine(prio, tag, message);
  bool toTerminal = false;
  std::string untold;  // Before a fatal line: the lines that would have shown later.
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (fatal && !mSettings.verbose) untold = untoldBeforeTheEnd();
    if (counted) {
      // A line that says the library left repeats out counts them too.
      std::string text = logLineText(message);
      const uint64_t lines = 1 + takeLeftOut(&text);
      if (prio >= ANDROID_LOG_ERROR) {
        mFigures.errors += lines;
        mFigures.lastError = std::move(text);
      } else {
        mFigures.warnings += lines;
      }
      if (mEcho && !fatal) mEchoes.take(prio >= ANDROID_LOG_ERROR, tag, message);
    }
    if (mFile != nullptr) writeToFile(line, fatal);
    if (mSettings.verbose) toTerminal = mayWriteToTerminal(line.size());
  }
  // The process ends after a fatal line: it cannot wait for the main thread,
  // and the error that led to it must not die with it.
  if (fatal) writeAll(STDERR_FILENO, untold);
  if (toTerminal || fatal) writeAll(STDERR_FILENO, line);
}

void LibraryLog::writeToFile(const std::string& line, bool fatal) {
  if (mFileBytes + line.size() > mSettings.maxWrittenBytes) {
    ++mFileLeftOut;
    return;
  }
  mFileBytes += line.size();
  fwrite(line.data(), 1, line.size(), mFile);
  if (fatal) fflush(mFile);
}

std::string LibraryLog::untoldBeforeTheEnd() {
  std::string text;
  if (mEcho) {
    for (const std::string& echo : mEchoes.rest()) text += echo + '\n';
  } else if (!mFigures.lastError.empty()) {
    text = "rtp-probe: the library's last error: " + mFigures.lastError + '\n';
  }
  return text;
}

bool LibraryLog::mayWriteToTerminal(size_t bytes) {
  if (mTerminalBytes + bytes > mSettings.maxWrittenBytes) {
    ++mTerminalLeftOut;
    return false;
  }
  mTerminalBytes += bytes;
  return true;
}

std::vector<std::string> LibraryLog::dueLines() {
  const int64_t nowNs = monotonicNs();
  std::lock_guard<std::mutex> lock(mMutex);
  return mEchoes.due(nowNs);
}

std::vector<std::string> LibraryLog::finalLines() {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<std::string> lines = mEchoes.rest();
  if (mFileLeftOut > 0) {
    lines.push_back(leftOutLine("--log", mFileLeftOut, mSettings.maxWrittenBytes));
  }
  if (mTerminalLeftOut > 0) {
    lines.push_back(leftOutLine("--verbose", mTerminalLeftOut, mSettings.maxWrittenBytes));
  }
  return lines;
}

LibraryLogFigures LibraryLog::figures() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mFigures;
}

bool LibraryLog::closeFile() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mFile == nullptr) return !mFileFailed;
  if (mFileLeftOut > 0) {
    fprintf(mFile, "%s\n", leftOutLine("--log", mFileLeftOut, mSettings.maxWrittenBytes).c_str());
  }
  const bool failed = ferror(mFile) != 0;
  const bool closed = fclose(mFile) == 0;
  mFile = nullptr;
  mFileFailed = failed || !closed;
  return !mFileFailed;
}

}  // namespace rtp_probe
