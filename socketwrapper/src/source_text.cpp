// SPDX-License-Identifier: Apache-2.0
#include "source_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace quorin {
namespace sw {
namespace {

// "[" address "%" scope "]:" port, the address at its longest
// (ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255) and every number at its widest.
constexpr size_t kLongestText = 1 + INET6_ADDRSTRLEN + 1 + 10 + 2 + 5 + 1;

std::string withPort(const char* host, bool bracketed, uint32_t scope, uint16_t port) {
  char text[kLongestText];
  int length;
  if (!bracketed) {
    length = snprintf(text, sizeof(text), "%s:%u", host, static_cast<unsigned>(port));
  } else if (scope != 0) {
    length = snprintf(text, sizeof(text), "[%s%%%u]:%u", host, static_cast<unsigned>(scope),
                      static_cast<unsigned>(port));
  } else {
    length = snprintf(text, sizeof(text), "[%s]:%u", host, static_cast<unsigned>(port));
  }
  if (length < 0 || static_cast<size_t>(length) >= sizeof(text)) return std::string();
  return std::string(text, static_cast<size_t>(length));
}

std::string v4Text(const in_addr& address, uint16_t port) {
  char host[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &address, host, sizeof(host)) == nullptr) return std::string();
  return withPort(host, false, 0, port);
}

std::string v6Text(const sockaddr_in6& address) {
  const uint16_t port = ntohs(address.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&address.sin6_addr)) {
    in_addr v4;
    memcpy(&v4, &address.sin6_addr.s6_addr[12], sizeof(v4));
    return v4Text(v4, port);
  }
  char host[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &address.sin6_addr, host, sizeof(host)) == nullptr) return std::string();
  return withPort(host, true, address.sin6_scope_id, port);
}

}  // namespace

std::string sourceText(const sockaddr_storage& address, socklen_t length) {
  if (address.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    memcpy(&v4, &address, sizeof(v4));
    return v4Text(v4.sin_addr, ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    memcpy(&v6, &address, sizeof(v6));
    return v6Text(v6);
  }
  return std::string();
}

const std::string& SourceTexts::of(const sockaddr_storage& address, socklen_t length) {
  const bool same =
      length == mLastLength && length <= sizeof(address) && memcmp(&address, &mLast, length) == 0;
  if (!same) {
    mText = sourceText(address, length);
    mLastLength = length <= sizeof(address) ? length : 0;
    memcpy(&mLast, &address, mLastLength);
  }
  return mText;
}

}  // namespace sw
}  // namespace quorin
