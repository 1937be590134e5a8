// SPDX-License-Identifier: Apache-2.0
// Platform log: one line per call, tagged and prioritised.
//
// Thread-safe: any thread may log at any time; lines are never interleaved.
#ifndef QUORIN_PLATFORM_ANDROID_LOG_H
#define QUORIN_PLATFORM_ANDROID_LOG_H

#include <quorin/platform_export.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT,
  ANDROID_LOG_VERBOSE,
  ANDROID_LOG_DEBUG,
  ANDROID_LOG_INFO,
  ANDROID_LOG_WARN,
  ANDROID_LOG_ERROR,
  ANDROID_LOG_FATAL,
  ANDROID_LOG_SILENT,
} android_LogPriority;

// Formats one message and hands it to the current sink. Returns the number of
// bytes of the formatted message, or a negative errno.
QUORIN_PLATFORM_API int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Logs the message at fatal priority and aborts the process. Never returns.
// `cond` may be null; when set it is logged in front of the message.
QUORIN_PLATFORM_API void __android_log_assert(const char* cond, const char* tag, const char* fmt,
                                              ...) __attribute__((noreturn))
__attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif  // QUORIN_PLATFORM_ANDROID_LOG_H
