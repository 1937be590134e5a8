// SPDX-License-Identifier: Apache-2.0
#include "testkit/text_scanner.h"

namespace quorin {
namespace testkit {

TextScanner& TextScanner::literal(std::string_view expected) {
  if (!mOk || mRest.substr(0, expected.size()) != expected) return fail();
  mRest.remove_prefix(expected.size());
  return *this;
}

TextScanner& TextScanner::blanks() {
  if (!mOk) return *this;
  const size_t text = mRest.find_first_not_of(" \t");
  mRest.remove_prefix(text == std::string_view::npos ? mRest.size() : text);
  return *this;
}

}  // namespace testkit
}  // namespace quorin
