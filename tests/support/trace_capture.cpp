// SPDX-License-Identifier: Apache-2.0
#include "support/trace_capture.h"

#include <cutils/trace.h>

#include <utility>

namespace quorin {
namespace test {

TraceCapture::TraceCapture(uint64_t enabledTags) {
  quorin_trace_set_sink(&TraceCapture::sink, this);
  quorin_trace_set_enabled_tags(enabledTags);
}

TraceCapture::~TraceCapture() {
  quorin_trace_set_enabled_tags(0);
  quorin_trace_set_sink(nullptr, nullptr);
}

std::vector<TraceMarker> TraceCapture::markers() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mMarkers;
}

void TraceCapture::clear() {
  std::lock_guard<std::mutex> lock(mMutex);
  mMarkers.clear();
}

void TraceCapture::onMarker(std::function<void(const TraceMarker&)> hook) {
  std::lock_guard<std::mutex> lock(mMutex);
  mHook = std::move(hook);
}

void TraceCapture::sink(void* context, char phase, const char* name, int32_t cookie) {
  auto* self = static_cast<TraceCapture*>(context);
  TraceMarker marker{phase, name, cookie};
  std::function<void(const TraceMarker&)> hook;
  {
    std::lock_guard<std::mutex> lock(self->mMutex);
    self->mMarkers.push_back(marker);
    hook = self->mHook;
  }
  if (hook) hook(marker);
}

}  // namespace test
}  // namespace quorin
