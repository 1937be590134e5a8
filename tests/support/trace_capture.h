// SPDX-License-Identifier: Apache-2.0
// Captures asynchronous trace markers for the lifetime of the object.
#ifndef QUORIN_TESTS_SUPPORT_TRACE_CAPTURE_H
#define QUORIN_TESTS_SUPPORT_TRACE_CAPTURE_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quorin {
namespace test {

struct TraceMarker {
  char phase;  // 'S' begin, 'F' end.
  std::string name;
  int32_t cookie;

  bool operator==(const TraceMarker& other) const {
    return phase == other.phase && name == other.name && cookie == other.cookie;
  }
};

// Installs itself as the trace sink with the given categories enabled; turns
// tracing off and restores the default sink when destroyed.
class TraceCapture {
 public:
  explicit TraceCapture(uint64_t enabledTags);
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<TraceMarker> markers() const;
  void clear();

  // Runs on the marking thread right after a marker is recorded, so that a
  // test can act in the middle of a traced operation.
  void onMarker(std::function<void(const TraceMarker&)> hook);

 private:
  static void sink(void* context, char phase, const char* name, int32_t cookie);

  mutable std::mutex mMutex;
  std::vector<TraceMarker> mMarkers;
  std::function<void(const TraceMarker&)> mHook;
};

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_TRACE_CAPTURE_H
