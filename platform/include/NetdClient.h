// SPDX-License-Identifier: Apache-2.0
// Network selection: sends a socket's traffic over a platform network.
//
// Networks are registered in-process by handle, each naming the interface
// that carries it; selecting one binds the socket to that interface.
#ifndef QUORIN_PLATFORM_NETDCLIENT_H
#define QUORIN_PLATFORM_NETDCLIENT_H

#include <quorin/platform_export.h>

#ifdef __cplusplus
extern "C" {
#endif

// Returns 0, -ENONET for a handle that is not registered, or the negative errno
// of the failed interface binding.
QUORIN_PLATFORM_API int setNetworkForSocket(unsigned netId, int socketFd);

// Registers (or replaces) network `netId` as carried by interface `ifname`.
// Returns 0, or -EINVAL for handle 0 or a name that does not fit IFNAMSIZ.
QUORIN_PLATFORM_API int quorin_net_register(unsigned netId, const char* ifname);
QUORIN_PLATFORM_API void quorin_net_unregister(unsigned netId);

#ifdef __cplusplus
}
#endif

#endif  // QUORIN_PLATFORM_NETDCLIENT_H
