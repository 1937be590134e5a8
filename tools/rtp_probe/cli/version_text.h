// SPDX-License-Identifier: Apache-2.0
// What `rtp-probe --version` prints: the tool's version and that of the
// library it runs with, which a system may have updated on its own.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_VERSION_TEXT_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_VERSION_TEXT_H

#include <string>

namespace rtp_probe {

// The version of the library loaded into this process, read from the name of
// its file (libquorin_socketwrapper.so.MAJOR.MINOR.PATCH); empty when the
// name does not carry one.
std::string loadedLibraryVersion();

// "rtp-probe 4.0.0\nlibquorin_socketwrapper 4.0.0", the library line naming
// the version the tool was built with when the loaded one differs.
std::string versionText();

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_VERSION_TEXT_H
