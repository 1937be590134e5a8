// SPDX-License-Identifier: Apache-2.0
// What keeps a call server safe to leave running: the shared key that signs
// every control message (HMAC-SHA256 from OpenSSL's libcrypto over the
// message, its time and its nonce), the guard that refuses a message outside
// +-30 s of the local clock or one whose nonce came before, and the cookie
// that binds a client's first answer to its address and port, so that no
// media goes to an address that did not show it can hear. The key never
// appears in a log or report.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_CALL_AUTH_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_CALL_AUTH_H

#include "session/endpoint.h"
#include "wire/call_message.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rtp_probe {

constexpr size_t kMinCallKeyLength = 32;
constexpr int64_t kCallClockWindowMs = 30000;

// The shared secret of --key-file.
class CallKey {
 public:
  // The first line of `path`, which must hold at least kMinCallKeyLength
  // characters. Nothing, with the reason in `problem`, otherwise.
  static std::optional<CallKey> fromFile(const std::string& path, std::string* problem);
  explicit CallKey(std::string secret) : mSecret(std::move(secret)) {}

  CallTag tagOf(const uint8_t* data, size_t size) const;

 private:
  std::string mSecret;
};

// Nonces seen within the clock window, at most a fixed number: when full, a
// message is refused rather than a nonce forgotten early. Thread-safe.
class ReplayGuard {
 public:
  static constexpr size_t kMaxNonces = 65536;

  // True, and the nonce kept, when `wallMs` lies within the window of
  // `nowWallMs` and the nonce is new.
  bool admit(int64_t wallMs, const CallNonce& nonce, int64_t nowWallMs);

 private:
  void forgetBefore(int64_t nowWallMs);

  std::mutex mMutex;
  std::set<CallNonce> mSeen;
  std::deque<std::pair<int64_t, CallNonce>> mByArrival;
};

enum class CallCheck {
  kOk,
  kUnsigned,  // A key is in force and the message carries no tag.
  kBadTag,
  kReplay,  // Stale, from the future, or a nonce seen before.
};

// Signs what one side sends and checks what it receives; without a key it
// signs nothing and takes messages as they come.
class CallAuthenticator {
 public:
  explicit CallAuthenticator(std::optional<CallKey> key) : mKey(std::move(key)) {}

  bool keyed() const { return mKey.has_value(); }
  std::vector<uint8_t> build(CallMessageType type, const std::vector<uint8_t>& body,
                             size_t padTo = 0) const;
  // `data`, `size`: the datagram `message` was parsed from.
  CallCheck check(const CallMessage& message, const uint8_t* data, size_t size);

 private:
  std::optional<CallKey> mKey;
  ReplayGuard mReplays;
};

// Cookies under a secret drawn at start: an HMAC of the client's address,
// port and call, and a 16-second slot of the monotonic clock; the current
// and the slot before are taken.
class CookieJar {
 public:
  CookieJar();
  CallCookie cookieFor(const Endpoint& client, uint64_t callId, int64_t nowNs) const;
  bool valid(const CallCookie& cookie, const Endpoint& client, uint64_t callId,
             int64_t nowNs) const;

 private:
  CallCookie cookieInSlot(const Endpoint& client, uint64_t callId, int64_t slot) const;

  CallKey mSecret;
};

// Random bytes from libcrypto.
void randomBytes(uint8_t* out, size_t size);
uint64_t randomCallId();

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_CALL_AUTH_H
