// SPDX-License-Identifier: Apache-2.0
#include "socket_cookie.h"

#include <sys/socket.h>

#include <cerrno>

#ifndef SO_COOKIE
#define SO_COOKIE 57
#endif

namespace quorin {

int socketCookie(int fd, uint64_t* cookie) {
  socklen_t length = sizeof(*cookie);
  if (getsockopt(fd, SOL_SOCKET, SO_COOKIE, cookie, &length) != 0) return -errno;
  return 0;
}

}  // namespace quorin
