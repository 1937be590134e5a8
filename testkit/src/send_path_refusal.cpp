// SPDX-License-Identifier: Apache-2.0
#include "testkit/send_path_refusal.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

namespace quorin {
namespace testkit {
namespace {

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kAuditArch = 0;
#endif

// Checks the architecture (a call number means another call elsewhere), then
// one comparison per listed call; everything else is allowed.
std::vector<sock_filter> filterFor(const std::vector<SyscallFailure>& failures) {
  std::vector<sock_filter> program;
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (const SyscallFailure& failure : failures) {
    program.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(failure.number), 0, 1));
    program.push_back(BPF_STMT(
        BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(failure.error) & 0xffff)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

std::string installFilter(const std::vector<SyscallFailure>& failures) {
  if (kAuditArch == 0) return "no seccomp architecture known for this build";
  std::vector<sock_filter> program = filterFor(failures);
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return std::string("PR_SET_NO_NEW_PRIVS: ") + strerror(errno);
  }
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    return std::string("seccomp filter: ") + strerror(errno);
  }
  return "";
}

}  // namespace

int setChecksumOff(int fd, Family family, bool off) {
  const int value = off ? 1 : 0;
  const int result = family == Family::kV6
                         ? setsockopt(fd, SOL_UDP, UDP_NO_CHECK6_TX, &value, sizeof(value))
                         : setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &value, sizeof(value));
  return result == 0 ? 0 : errno;
}

int acceptWithoutChecksum(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_UDP, UDP_NO_CHECK6_RX, &on, sizeof(on)) == 0 ? 0 : errno;
}

std::string runWithSyscallsFailing(const std::vector<SyscallFailure>& failures,
                                   const std::function<void()>& body) {
  std::string refused;
  std::thread filtered([&] {
    refused = installFilter(failures);
    if (refused.empty()) body();
  });
  filtered.join();
  return refused;
}

}  // namespace testkit
}  // namespace quorin
