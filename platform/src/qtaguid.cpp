// SPDX-License-Identifier: Apache-2.0
#include <cutils/qtaguid.h>

#include "socket_cookie.h"

#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace {

struct Charge {
  uint32_t tag;
  uid_t uid;
};

std::mutex gTableMutex;

std::unordered_map<uint64_t, Charge>& table() {
  static auto* entries = new std::unordered_map<uint64_t, Charge>();
  return *entries;
}

}  // namespace

extern "C" {

int qtaguid_tagSocket(int sockfd, int tag, uid_t uid) {
  uint64_t cookie = 0;
  int rc = quorin::socketCookie(sockfd, &cookie);
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> lock(gTableMutex);
  table()[cookie] = Charge{static_cast<uint32_t>(tag), uid};
  return 0;
}

int qtaguid_untagSocket(int sockfd) {
  uint64_t cookie = 0;
  int rc = quorin::socketCookie(sockfd, &cookie);
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> lock(gTableMutex);
  return table().erase(cookie) == 1 ? 0 : -ENOENT;
}

int quorin_qtaguid_lookup(int sockfd, uint32_t* tag, uid_t* uid) {
  uint64_t cookie = 0;
  int rc = quorin::socketCookie(sockfd, &cookie);
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> lock(gTableMutex);
  auto found = table().find(cookie);
  if (found == table().end()) return -ENOENT;
  if (tag) *tag = found->second.tag;
  if (uid) *uid = found->second.uid;
  return 0;
}

size_t quorin_qtaguid_count(void) {
  std::lock_guard<std::mutex> lock(gTableMutex);
  return table().size();
}

}  // extern "C"
