// SPDX-License-Identifier: Apache-2.0
// Reading back what a set-up left on a socket and in the log.
#ifndef QUORIN_TESTS_SUPPORT_SOCKET_PROBE_H
#define QUORIN_TESTS_SUPPORT_SOCKET_PROBE_H

#include "support/log_capture.h"
#include "support/udp_peer.h"

#include <SocketWrapper.h>

#include <optional>
#include <string>
#include <vector>

namespace quorin {
namespace test {

// getsockopt of an int option; -1 on error.
int intOption(int fd, int level, int option);

// Whether `fd` is an open descriptor.
bool isOpen(int fd);

// The interface the socket is bound to (SO_BINDTODEVICE), "" when unbound.
std::string boundDevice(int fd);

// The descriptor's file status flags (F_GETFL), -1 on error.
int statusFlags(int fd);

bool isRoot();

// The part of an assertion line after "@@@ ASSERT @@@: (path:line)", when the
// location names `sourceFile` with a positive line; nullopt for any other line.
std::optional<std::string> assertionMessage(const std::string& line,
                                            const std::string& sourceFile = "socket_setup.cpp");

// The messages of the captured assertion lines at error priority, in order.
std::vector<std::string> assertionMessages(const LogCapture& log,
                                           const std::string& sourceFile = "socket_setup.cpp");

// Copies `name` into the record's 16-byte interface field: NUL-padded when
// shorter, with no NUL at all when it has 16 characters.
void setIfname(Sock_param& param, const std::string& name);

// A loopback port that was free a moment ago (bound, read back, released).
uint16_t recentlyFreePort(Family family);

// `text` with every "{fd}" replaced by the descriptor.
std::string withFd(std::string text, int fd);

// The record in force, read through getParam.
Sock_param paramOf(SocketWrapper& wrapper);

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_SOCKET_PROBE_H
