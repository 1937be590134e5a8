// SPDX-License-Identifier: Apache-2.0
// Asynchronous trace markers, filtered by a process-wide set of enabled
// categories. The default sink writes the kernel's trace-marker format
// ("S|pid|name|cookie", "F|pid|name|cookie") when the marker file can be
// opened, and drops markers otherwise.
#ifndef QUORIN_PLATFORM_CUTILS_TRACE_H
#define QUORIN_PLATFORM_CUTILS_TRACE_H

#include <quorin/platform_export.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ATRACE_TAG_NEVER 0
#define ATRACE_TAG_ALWAYS (1 << 0)
#define ATRACE_TAG_GRAPHICS (1 << 1)
#define ATRACE_TAG_INPUT (1 << 2)
#define ATRACE_TAG_VIEW (1 << 3)
#define ATRACE_TAG_WEBVIEW (1 << 4)
#define ATRACE_TAG_WINDOW_MANAGER (1 << 5)
#define ATRACE_TAG_ACTIVITY_MANAGER (1 << 6)
#define ATRACE_TAG_SYNC_MANAGER (1 << 7)
#define ATRACE_TAG_AUDIO (1 << 8)
#define ATRACE_TAG_VIDEO (1 << 9)
#define ATRACE_TAG_CAMERA (1 << 10)

// The categories enabled right now. Cheap: one relaxed atomic load.
QUORIN_PLATFORM_API uint64_t atrace_get_enabled_tags(void);

QUORIN_PLATFORM_API void atrace_async_begin_body(const char* name, int32_t cookie);
QUORIN_PLATFORM_API void atrace_async_end_body(const char* name, int32_t cookie);

// --- Embedder controls (not part of the platform's interface) ---

// Sets the process-wide category mask (0 turns tracing off).
QUORIN_PLATFORM_API void quorin_trace_set_enabled_tags(uint64_t tags);

// Receives every marker: `phase` is 'S' for a begin marker, 'F' for an end.
typedef void (*quorin_trace_sink_fn)(void* context, char phase, const char* name, int32_t cookie);

// Installs `sink` (null restores the trace-marker file sink).
QUORIN_PLATFORM_API void quorin_trace_set_sink(quorin_trace_sink_fn sink, void* context);

// 0 when the trace-marker file sink has its file open, else the errno of the
// open that failed: its markers are dropped. Opens the file if nothing has yet.
QUORIN_PLATFORM_API int quorin_trace_marker_error(void);

#ifdef __cplusplus
}
#endif

#endif  // QUORIN_PLATFORM_CUTILS_TRACE_H
