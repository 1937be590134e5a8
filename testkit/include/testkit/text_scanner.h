// SPDX-License-Identifier: Apache-2.0
// Reads figures out of text a test or bench did not write itself (log lines,
// /proc files, a tool's output) step by step: literal text, blanks, decimal
// integers. A number that does not fit its type fails the scan instead of
// wrapping or saturating, as sscanf's and atoi's conversions may; a failed
// step fails every later one, so a chain is checked once at its end.
//
//   TextScanner scan("VmRSS:\t  1234 kB");
//   long kib = 0;
//   if (scan.literal("VmRSS:").blanks().decimal(&kib).literal(" kB").atEnd()) ...
#ifndef QUORIN_TESTKIT_TEXT_SCANNER_H
#define QUORIN_TESTKIT_TEXT_SCANNER_H

#include <charconv>
#include <cstddef>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace quorin {
namespace testkit {

class TextScanner {
 public:
  explicit TextScanner(std::string_view text) : mRest(text) {}

  // Exactly `expected` next.
  TextScanner& literal(std::string_view expected);
  // Any spaces and tabs, none included.
  TextScanner& blanks();
  // One or more decimal digits, after a '-' for a signed type; no blank and
  // no '+' before them. `*value` is left alone when the step fails.
  template <typename Integer>
  TextScanner& decimal(Integer* value);

  // Every step so far matched.
  bool ok() const { return mOk; }
  // Every step so far matched and the whole text was read.
  bool atEnd() const { return mOk && mRest.empty(); }

 private:
  TextScanner& fail() {
    mOk = false;
    return *this;
  }

  std::string_view mRest;
  bool mOk = true;
};

template <typename Integer>
TextScanner& TextScanner::decimal(Integer* value) {
  static_assert(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>);
  if (!mOk) return *this;
  Integer read{};
  const char* const begin = mRest.data();
  const auto [end, error] = std::from_chars(begin, begin + mRest.size(), read);
  if (error != std::errc()) return fail();
  *value = read;
  mRest.remove_prefix(static_cast<size_t>(end - begin));
  return *this;
}

}  // namespace testkit
}  // namespace quorin

#endif  // QUORIN_TESTKIT_TEXT_SCANNER_H
