// SPDX-License-Identifier: Apache-2.0
#ifndef QUORIN_PLATFORM_SOCKET_COOKIE_H
#define QUORIN_PLATFORM_SOCKET_COOKIE_H

#include <cstdint>

namespace quorin {

// The kernel's identity of the socket behind `fd`: 0 with *cookie set, or a
// negative errno (-EBADF, -ENOTSOCK).
int socketCookie(int fd, uint64_t* cookie);

}  // namespace quorin

#endif  // QUORIN_PLATFORM_SOCKET_COOKIE_H
