#include "probe_run.h"
#include "probe_socket.h"

#include <android/log.h>
#include <quorin/log_sink.h>

#include <sys/socket.h>

namespace rtp_probe {

void letTeardownLinesThrough(const ProbeOptions& options) {
  if (options.quiet) quorin_log_set_min_priority(ANDROID_LOG_INFO);
}

std::optional<TypeOfServiceReport> readTypeOfService(int fd, int family, const char* role) {
  const std::optional<int> value = typeOfServiceOf(fd, family);
  if (!value) return std::nullopt;
  TypeOfServiceReport report;
  report.socketRole = role;
  report.option = family == AF_INET6 ? "IPV6_TCLASS" : "IP_TOS";
  report.value = *value;
  return report;
}

}  // namespace rtp_probe
