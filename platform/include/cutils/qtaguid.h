// SPDX-License-Identifier: Apache-2.0
// Traffic accounting: charges a socket's traffic to a (tag, uid) pair.
//
// Linux has no per-socket accounting tags, so this stand-in keeps an
// in-process table keyed by the kernel's socket cookie (SO_COOKIE), which
// stays unique for the socket's life even when its descriptor number is reused.
#ifndef QUORIN_PLATFORM_CUTILS_QTAGUID_H
#define QUORIN_PLATFORM_CUTILS_QTAGUID_H

#include <quorin/platform_export.h>

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Returns 0, or a negative errno: -EBADF / -ENOTSOCK for a descriptor that is
// not a socket. Tagging a tagged socket replaces its tag and uid.
QUORIN_PLATFORM_API int qtaguid_tagSocket(int sockfd, int tag, uid_t uid);

// Returns 0, -ENOENT for a socket that carries no tag, or -EBADF / -ENOTSOCK.
QUORIN_PLATFORM_API int qtaguid_untagSocket(int sockfd);

// Looks the socket up: 0 with *tag and *uid set, or -ENOENT / -EBADF / -ENOTSOCK.
QUORIN_PLATFORM_API int quorin_qtaguid_lookup(int sockfd, uint32_t* tag, uid_t* uid);

// Number of sockets tagged right now (for leak checks in tests and tools).
QUORIN_PLATFORM_API size_t quorin_qtaguid_count(void);

#ifdef __cplusplus
}
#endif

#endif  // QUORIN_PLATFORM_CUTILS_QTAGUID_H
