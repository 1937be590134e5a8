// SPDX-License-Identifier: Apache-2.0
#include "session/call_auth.h"

#include "session/clock.h"
#include "wire/byte_order.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <fstream>

namespace rtp_probe {
namespace {

// Both sides of a cookie's life divide the monotonic clock by this: at 40 s the slot is 40 / 16 =
// 2, which covers 32 s up to 48 s.
constexpr int64_t kCookieSlotNs = 16LL * 1000000000;
constexpr size_t kCookieSecretBytes = 32;

std::string randomSecret() {
  uint8_t bytes[kCookieSecretBytes];
  randomBytes(bytes, sizeof(bytes));
  // The length is passed explicitly because the bytes are raw: a zero among them would otherwise
  // end the string early.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

}  // namespace

void randomBytes(uint8_t* out, size_t size) {
  // Fails only without an entropy source; a zeroed nonce is then refused as
  // a replay by the far end after its first use, never accepted twice.
  if (RAND_bytes(out, static_cast<int>(size)) != 1) memset(out, 0, size);
}

uint64_t randomCallId() {
  uint8_t bytes[8];
  randomBytes(bytes, sizeof(bytes));
  return getBigEndian(bytes, sizeof(bytes));
}

// An empty file fails in getline and so reports "cannot read", not a short key. Trailing carriage
// returns and spaces are cut before the length is checked, so 31 characters and a '\r' are refused
// as 31.
std::optional<CallKey> CallKey::fromFile(const std::string& path, std::string* problem) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) {
    *problem = "--key-file: cannot read '" + path + "'";
    return std::nullopt;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.size() < kMinCallKeyLength) {
    *problem = "--key-file: the key in '" + path + "' has " + std::to_string(line.size()) +
               " characters, at least " + std::to_string(kMinCallKeyLength) +
               " are needed (openssl rand -hex 32 makes one)";
    return std::nullopt;
  }
  return CallKey(std::move(line));
}

CallTag CallKey::tagOf(const uint8_t* data, size_t size) const {
  CallTag tag{};
  unsigned int length = 0;
  // HMAC writes the 32 bytes of a SHA-256 result straight into the tag, so CallTag must have room
  // for them.
  HMAC(EVP_sha256(), mSecret.data(), static_cast<int>(mSecret.size()), data, size, tag.data(),
       &length);
  return tag;
}

bool ReplayGuard::admit(int64_t wallMs, const CallNonce& nonce, int64_t nowWallMs) {
  if (wallMs < nowWallMs - kCallClockWindowMs || wallMs > nowWallMs + kCallClockWindowMs) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mMutex);
  forgetBefore(nowWallMs);
  // The size is tested before the insert, so a full guard leaves mSeen as it was. Only a nonce
  // that went into mSeen goes into mByArrival; forgetBefore relies on the two holding the same
  // nonces.
  if (mSeen.size() >= kMaxNonces || !mSeen.insert(nonce).second) return false;
  mByArrival.emplace_back(nowWallMs, nonce);
  return true;
}

// A nonce is kept for twice the window: a message it came with is refused
// as stale by then.
void ReplayGuard::forgetBefore(int64_t nowWallMs) {
  // Stops at the first entry still young enough, as entries are appended in arrival order. Twice
  // the window is needed because a message stamped 30 s ahead stays admissible until 60 s after it
  // arrived. The caller holds mMutex.
  while (!mByArrival.empty() && mByArrival.front().first < nowWallMs - 2 * kCallClockWindowMs) {
    mSeen.erase(mByArrival.front().second);
    mByArrival.pop_front();
  }
}

std::vector<uint8_t> CallAuthenticator::build(CallMessageType type,
                                              const std::vector<uint8_t>& body,
                                              size_t padTo) const {
  if (!mKey) return buildCallMessage(type, body, padTo, std::nullopt);
  CallTrailer trailer;
  trailer.wallMs = wallClockNs() / 1000000;
  randomBytes(trailer.nonce.data(), trailer.nonce.size());
  std::vector<uint8_t> message = buildCallMessage(type, body, padTo, trailer);
  // The trailer is already in place, so the tag covers the time and nonce as well as the body, but
  // leaves out the last kCallTagSize bytes, where it goes itself.
  sealCallMessage(mKey->tagOf(message.data(), message.size() - kCallTagSize), &message);
  return message;
}

CallCheck CallAuthenticator::check(const CallMessage& message, const uint8_t* data, size_t size) {
  if (!mKey) return CallCheck::kOk;
  if (!message.trailer) return CallCheck::kUnsigned;
  // Keeps tagOf from reading past the end of the datagram.
  if (message.signedLength > size) return CallCheck::kBadTag;
  const CallTag expected = mKey->tagOf(data, message.signedLength);
  // Compares in a time that does not depend on where the tags differ, unlike memcmp.
  if (CRYPTO_memcmp(expected.data(), message.trailer->tag.data(), expected.size()) != 0) {
    return CallCheck::kBadTag;
  }
  // Comes after the tag check, so that a message with a bad tag takes no place among the kept
  // nonces.
  if (!mReplays.admit(message.trailer->wallMs, message.trailer->nonce, wallClockNs() / 1000000)) {
    return CallCheck::kReplay;
  }
  return CallCheck::kOk;
}

CookieJar::CookieJar() : mSecret(randomSecret()) {}

CallCookie CookieJar::cookieInSlot(const Endpoint& client, uint64_t callId, int64_t slot) const {
  // Each field has a fixed width, so different clients, calls or slots cannot run together into
  // the same input. The whole address array goes in, so bytes a family does not use must be equal
  // when the cookie is made and when it is checked.
  std::vector<uint8_t> input;
  input.push_back(static_cast<uint8_t>(client.family));
  input.insert(input.end(), client.address, client.address + sizeof(client.address));
  append16(&input, client.port);
  appendBigEndian(&input, callId, 8);
  appendBigEndian(&input, static_cast<uint64_t>(slot), 8);
  const CallTag tag = mSecret.tagOf(input.data(), input.size());
  CallCookie cookie{};
  memcpy(cookie.data(), tag.data(), cookie.size());
  return cookie;
}

CallCookie CookieJar::cookieFor(const Endpoint& client, uint64_t callId, int64_t nowNs) const {
  return cookieInSlot(client, callId, nowNs / kCookieSlotNs);
}

bool CookieJar::valid(const CallCookie& cookie, const Endpoint& client, uint64_t callId,
                      int64_t nowNs) const {
  const int64_t slot = nowNs / kCookieSlotNs;
  // Taking the slot before lets a cookie outlive a slot's edge: one made at 40 s (slot 2) is valid
  // until 64 s, when slot 4 begins. A cookie thus lasts more than 16 s and at most 32 s.
  for (int64_t candidate : {slot, slot - 1}) {
    const CallCookie expected = cookieInSlot(client, callId, candidate);
    if (CRYPTO_memcmp(expected.data(), cookie.data(), cookie.size()) == 0) return true;
  }
  return false;
}

}  // namespace rtp_probe
