// SPDX-License-Identifier: Apache-2.0
#include "cli/library_result.h"

#include <cstring>
#include <iostream>

namespace rtp_probe {

bool libraryCallSucceeded(int result, const std::string& what) {
  if (result == 0) return true;
  std::cerr << "rtp-probe: the library could not " << what << ": " << strerror(-result)
            << " (see its log)\n";
  return false;
}

}  // namespace rtp_probe
