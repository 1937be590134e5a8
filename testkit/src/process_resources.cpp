// SPDX-License-Identifier: Apache-2.0
#include "testkit/process_resources.h"

#include "testkit/text_scanner.h"

#include <dirent.h>

#include <cstdio>
#include <string>

namespace quorin {
namespace testkit {
namespace {

int countEntries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

long residentKiBIn(const std::string& statusPath) {
  FILE* status = fopen(statusPath.c_str(), "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof(line), status) != nullptr) {
    long read = 0;
    if (TextScanner(line).literal("VmRSS:").blanks().decimal(&read).literal(" kB").ok()) {
      kib = read;
      break;
    }
  }
  fclose(status);
  return kib;
}

}  // namespace

int openDescriptorCount() {
  const int entries = countEntries("/proc/self/fd");
  return entries < 0 ? entries : entries - 1;  // opendir's own descriptor
}

int threadCount() { return countEntries("/proc/self/task"); }

long residentKiB() { return residentKiBIn("/proc/self/status"); }

long residentKiBOf(int pid) { return residentKiBIn("/proc/" + std::to_string(pid) + "/status"); }

}  // namespace testkit
}  // namespace quorin
