// SPDX-License-Identifier: Apache-2.0
// Control over where platform log lines go. Embedders and tests replace the
// sink; the default writes "threadtime" lines to standard error:
//   MM-DD HH:MM:SS.mmm  PID  TID P TAG: message
#ifndef QUORIN_PLATFORM_LOG_SINK_H
#define QUORIN_PLATFORM_LOG_SINK_H

#include <quorin/platform_export.h>

#ifdef __cplusplus
extern "C" {
#endif

// Receives every line at or above the minimum priority. `message` is the
// formatted text exactly as the caller wrote it (a trailing "\n" included).
// Called on the logging thread; may be called from several threads at once.
typedef void (*quorin_log_sink_fn)(void* context, int prio, const char* tag, const char* message);

// Installs `sink` (null restores the standard-error sink). Returns the sink in
// force before the call, so that a caller can chain or restore it.
QUORIN_PLATFORM_API quorin_log_sink_fn quorin_log_set_sink(quorin_log_sink_fn sink, void* context);

// Lines below `prio` are dropped before formatting. Default: ANDROID_LOG_VERBOSE.
QUORIN_PLATFORM_API void quorin_log_set_min_priority(int prio);

// The standard-error sink, for sinks that want to forward to it.
QUORIN_PLATFORM_API void quorin_log_stderr_sink(void* context, int prio, const char* tag,
                                                const char* message);

#ifdef __cplusplus
}
#endif

#endif  // QUORIN_PLATFORM_LOG_SINK_H
