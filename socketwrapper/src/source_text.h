// SPDX-License-Identifier: Apache-2.0
// The sender's address as the meta key "rx-source" holds it.
#ifndef QUORIN_SOCKETWRAPPER_SOURCE_TEXT_H
#define QUORIN_SOCKETWRAPPER_SOURCE_TEXT_H

#include <sys/socket.h>

#include <cstddef>
#include <string>

namespace quorin {
namespace sw {

// "192.0.2.1:5004", "[2001:db8::1]:5004", "[fe80::1%2]:5004" for a sender with
// a scope (the interface's index, which getaddrinfo takes back), and an
// IPv4-mapped sender as IPv4. Empty for an address of another family or of a
// length that does not fit its family.
std::string sourceText(const sockaddr_storage& address, socklen_t length);

// The last sender's text, kept: datagrams of one stream come from one sender,
// so that most of them need no formatting. Not thread-safe: one receive
// thread's.
class SourceTexts {
 public:
  const std::string& of(const sockaddr_storage& address, socklen_t length);

 private:
  sockaddr_storage mLast{};
  socklen_t mLastLength = 0;
  std::string mText;
};

}  // namespace sw
}  // namespace quorin

#endif  // QUORIN_SOCKETWRAPPER_SOURCE_TEXT_H
