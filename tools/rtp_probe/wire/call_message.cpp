// SPDX-License-Identifier: Apache-2.0
#include "wire/call_message.h"

#include "wire/byte_order.h"

#include <cstring>

namespace rtp_probe {
namespace {

constexpr uint8_t kMagic[4] = {'Q', 'C', 'L', '1'};
constexpr uint8_t kAuthenticated = 1;
constexpr uint8_t kLastType = static_cast<uint8_t>(CallMessageType::kAck);

}  // namespace

bool isCallMessage(const uint8_t* data, size_t size) {
  return size >= kCallHeaderSize && memcmp(data, kMagic, sizeof(kMagic)) == 0;
}

std::vector<uint8_t> buildCallMessage(CallMessageType type, const std::vector<uint8_t>& body,
                                      size_t padTo, const std::optional<CallTrailer>& trailer) {
  std::vector<uint8_t> out(kMagic, kMagic + sizeof(kMagic));
  out.push_back(static_cast<uint8_t>(type));
  out.push_back(trailer ? kAuthenticated : 0);
  append16(&out, static_cast<uint16_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  const size_t trailerSize = trailer ? kCallTrailerSize : 0;
  if (out.size() + trailerSize < padTo) out.resize(padTo - trailerSize, 0);
  if (trailer) {
    appendBigEndian(&out, static_cast<uint64_t>(trailer->wallMs), 8);
    out.insert(out.end(), trailer->nonce.begin(), trailer->nonce.end());
    out.resize(out.size() + kCallTagSize, 0);
  }
  return out;
}

void sealCallMessage(const CallTag& tag, std::vector<uint8_t>* message) {
  if (message->size() < kCallTagSize) return;
  memcpy(message->data() + message->size() - kCallTagSize, tag.data(), tag.size());
}

std::optional<CallMessage> parseCallMessage(const uint8_t* data, size_t size) {
  if (!isCallMessage(data, size)) return std::nullopt;
  const uint8_t type = data[4];
  const uint8_t flags = data[5];
  const size_t bodyLength = get16(data + 6);
  if (type == 0 || type > kLastType || (flags & ~kAuthenticated) != 0) return std::nullopt;
  const bool authenticated = (flags & kAuthenticated) != 0;
  const size_t trailerSize = authenticated ? kCallTrailerSize : 0;
  if (size < kCallHeaderSize + trailerSize || size - kCallHeaderSize - trailerSize < bodyLength) {
    return std::nullopt;
  }
  CallMessage message;
  message.type = static_cast<CallMessageType>(type);
  message.body.assign(data + kCallHeaderSize, data + kCallHeaderSize + bodyLength);
  message.signedLength = size;
  if (authenticated) {
    const uint8_t* trailer = data + size - kCallTrailerSize;
    CallTrailer fields;
    fields.wallMs = static_cast<int64_t>(getBigEndian(trailer, 8));
    memcpy(fields.nonce.data(), trailer + 8, kCallNonceSize);
    memcpy(fields.tag.data(), trailer + 8 + kCallNonceSize, kCallTagSize);
    message.trailer = fields;
    message.signedLength = size - kCallTagSize;
  }
  return message;
}

bool CallBodyReader::read(uint64_t* value, size_t bytes) {
  if (bytes > 8 || mBody.size() - mOffset < bytes) return false;
  *value = getBigEndian(mBody.data() + mOffset, bytes);
  mOffset += bytes;
  return true;
}

bool CallBodyReader::readBytes(uint8_t* out, size_t bytes) {
  if (mBody.size() - mOffset < bytes) return false;
  memcpy(out, mBody.data() + mOffset, bytes);
  mOffset += bytes;
  return true;
}

std::string CallBodyReader::rest() {
  std::string text(mBody.begin() + static_cast<std::ptrdiff_t>(mOffset), mBody.end());
  mOffset = mBody.size();
  return text;
}

}  // namespace rtp_probe
