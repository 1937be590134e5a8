// SPDX-License-Identifier: Apache-2.0
#include "support/socket_probe.h"

#include <android/log.h>

#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>

namespace quorin {
namespace test {

int intOption(int fd, int level, int option) {
  int value = 0;
  socklen_t length = sizeof(value);
  if (getsockopt(fd, level, option, &value, &length) != 0) return -1;
  return value;
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

std::string boundDevice(int fd) {
  char name[IFNAMSIZ + 1];
  memset(name, 0, sizeof(name));
  socklen_t length = IFNAMSIZ;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &length) != 0) return std::string();
  return std::string(name);
}

int statusFlags(int fd) { return fcntl(fd, F_GETFL); }

bool isRoot() { return geteuid() == 0; }

std::optional<std::string> assertionMessage(const std::string& line,
                                            const std::string& sourceFile) {
  // The message may itself hold newlines, so match it with [\s\S].
  static const std::regex kAssertion(R"(^@@@ ASSERT @@@: \(([^():]+):([0-9]+)\)([\s\S]*)$)");
  std::smatch parts;
  if (!std::regex_match(line, parts, kAssertion)) return std::nullopt;
  const std::string path = parts[1].str();
  const bool namesFile =
      path.size() >= sourceFile.size() &&
      path.compare(path.size() - sourceFile.size(), sourceFile.size(), sourceFile) == 0;
  if (!namesFile || std::stoi(parts[2].str()) <= 0) return std::nullopt;
  return parts[3].str();
}

std::vector<std::string> assertionMessages(const LogCapture& log, const std::string& sourceFile) {
  std::vector<std::string> found;
  for (const LogLine& line : log.lines()) {
    if (line.priority != ANDROID_LOG_ERROR) continue;
    if (auto message = assertionMessage(line.message, sourceFile)) found.push_back(*message);
  }
  return found;
}

void setIfname(Sock_param& param, const std::string& name) {
  memset(param.ifname, 0, sizeof(param.ifname));
  memcpy(param.ifname, name.data(), std::min(name.size(), sizeof(param.ifname)));
}

uint16_t recentlyFreePort(Family family) {
  UdpPeer probe(family);
  return probe.port();
}

std::string withFd(std::string text, int fd) {
  const std::string placeholder = "{fd}";
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at)) {
    text.replace(at, placeholder.size(), std::to_string(fd));
  }
  return text;
}

Sock_param paramOf(SocketWrapper& wrapper) {
  Sock_param param;
  memset(&param, 0xA5, sizeof(param));
  wrapper.getParam(&param);
  return param;
}

}  // namespace test
}  // namespace quorin
