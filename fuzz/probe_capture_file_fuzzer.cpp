// SPDX-License-Identifier: Apache-2.0
// rtp-probe's reader of capture file framing over any bytes, as a file
// holds them, handed over whole and in pieces: each step stays within the
// bytes at hand, a record within its own record, and a step that needs more
// asks for more than it had and never more than one block may take. The
// bytes sit in buffers of exactly their size, so that a read past them is a
// heap overflow the address sanitizer reports.
#include "fuzz_support.h"

#include "wire/capture_file_format.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <vector>

namespace {

using quorin::fuzz::require;
using namespace rtp_probe;

// Steps over `file` with at most `window` bytes at hand at a time (the rest
// still to come), as a reader that reads in pieces; the records, in order.
std::vector<std::vector<uint8_t>> readFile(const std::vector<uint8_t>& file, size_t window) {
  std::vector<std::vector<uint8_t>> records;
  CaptureFileFormat format;
  size_t at = 0;
  size_t ask = window;
  for (bool header = true;;) {
    const size_t held = std::min(ask, file.size() - at);
    const std::vector<uint8_t> piece(file.begin() + static_cast<long>(at),
                                     file.begin() + static_cast<long>(at + held));
    const CaptureStep step =
        header ? format.readHeader(piece.data(), held) : format.next(piece.data(), held);
    if (step.kind == CaptureStep::kDamaged) break;
    if (step.kind == CaptureStep::kNeedMore) {
      require(step.needed > held, "a step asks for more than it had");
      require(step.needed <= kMaxCaptureBlockSize, "no step asks for more than a block");
      if (at + held == file.size()) break;
      ask = std::max(window, step.needed);
      continue;
    }
    require(step.consumed > 0 && step.consumed <= held, "a step takes bytes it had");
    if (step.kind == CaptureStep::kRecord) {
      require(step.record.frame >= piece.data() &&
                  step.record.frame + step.record.capturedSize <= piece.data() + step.consumed,
              "a record's frame lies within its record");
      records.emplace_back(step.record.frame, step.record.frame + step.record.capturedSize);
    }
    at += step.consumed;
    ask = window;
    header = false;
  }
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const size_t window = input.ConsumeIntegralInRange<size_t>(1, 512);
  const std::vector<uint8_t> file = input.ConsumeRemainingBytes<uint8_t>();
  require(readFile(file, file.size() + 1) == readFile(file, window),
          "the records are the same whatever the pieces the file came in");
  return 0;
}
