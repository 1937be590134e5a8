// SPDX-License-Identifier: Apache-2.0
// What the process holds right now, read from /proc: a run that leaks a
// descriptor, a thread or memory shows in the difference of two readings.
#ifndef QUORIN_TESTKIT_PROCESS_RESOURCES_H
#define QUORIN_TESTKIT_PROCESS_RESOURCES_H

namespace quorin {
namespace testkit {

// Open descriptors of the process (not counting the one used to count them).
int openDescriptorCount();
// Threads of the process.
int threadCount();
// Resident memory in KiB; -1 when it cannot be read.
long residentKiB();
// The same of another process.
long residentKiBOf(int pid);

struct ProcessResources {
  int descriptors = openDescriptorCount();
  int threads = threadCount();
  long rssKiB = residentKiB();
};

}  // namespace testkit
}  // namespace quorin

#endif  // QUORIN_TESTKIT_PROCESS_RESOURCES_H
