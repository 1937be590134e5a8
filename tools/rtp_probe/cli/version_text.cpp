// SPDX-License-Identifier: Apache-2.0
#include "cli/version_text.h"

#include <SocketWrapperVersion.h>

#include <link.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace rtp_probe {
namespace {

// Finds the version of the shared library in this process by walking the loaded objects, resolving
// the matching path to the real file and checking what follows this prefix in its name. The
// version text then sets that beside the version from the build. Each step that fails gives an
// empty string, and the built version is shown alone.
constexpr const char* kLibraryFile = "libquorin_socketwrapper.so.";

int findLibrary(dl_phdr_info* info, size_t /*size*/, void* data) {
  if (info->dlpi_name == nullptr || strstr(info->dlpi_name, kLibraryFile) == nullptr) return 0;
  *static_cast<std::string*>(data) = info->dlpi_name;
  // A result other than 0 ends dl_iterate_phdr's walk, so the first match is the one kept.
  return 1;
}

// MAJOR.MINOR.PATCH and nothing else.
bool isVersion(const std::string& text) {
  // "4.0.0" passes with two dots and a digit before each and at the end. "4..0" fails at its
  // second dot, "4.0" for having one dot, and "4.0." for ending without a digit.
  int dots = 0;
  bool digitBefore = false;
  for (char c : text) {
    if (c == '.') {
      if (!digitBefore) return false;
      ++dots;
      digitBefore = false;
    } else if (c >= '0' && c <= '9') {
      digitBefore = true;
    } else {
      return false;
    }
  }
  return dots == 2 && digitBefore;
}

}  // namespace

std::string loadedLibraryVersion() {
  std::string loaded;
  dl_iterate_phdr(findLibrary, &loaded);
  if (loaded.empty()) return std::string();
  // The loader names the SONAME link; the file behind it carries the version.
  char real[PATH_MAX];
  if (realpath(loaded.c_str(), real) == nullptr) return std::string();
  const std::string file = real;
  // Searches from the end, so a directory with the same text in its name is not taken for the
  // file.
  const size_t at = file.rfind(kLibraryFile);
  if (at == std::string::npos) return std::string();
  const std::string version = file.substr(at + strlen(kLibraryFile));
  return isVersion(version) ? version : std::string();
}

std::string versionText() {
  const std::string built = QUORIN_SOCKETWRAPPER_VERSION_STRING;
  std::string loaded = loadedLibraryVersion();
  std::string text = std::string("rtp-probe ") + RTP_PROBE_VERSION + "\nlibquorin_socketwrapper ";
  if (loaded.empty() || loaded == built) return text + built;
  return text + loaded + " (rtp-probe was built with " + built + ")";
}

}  // namespace rtp_probe
