// SPDX-License-Identifier: Apache-2.0
#include "wire/sip_sdp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace rtp_probe {
namespace {

using std::string_view;

// In bytes, without the line ending; looksLikeSip takes in two more to leave room for CRLF.
constexpr size_t kMaxStartLine = 1024;
// Folded continuation lines count towards this too.
constexpr size_t kMaxHeaders = 256;

bool equalsIgnoringCase(string_view a, string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for negative values other than EOF, which
    // bytes above 127 become where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool startsWithIgnoringCase(string_view text, string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

string_view trimmed(string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The next line of `text` without its CRLF or LF; `text` moves past it.
// False at the end.
bool nextLine(string_view* text, string_view* line) {
  // Text that ends in a line break gives no extra empty line after it, while a last line without a
  // break is still returned.
  if (text->empty()) return false;
  const size_t end = text->find('\n');
  if (end == string_view::npos) {
    *line = *text;
    *text = string_view();
  } else {
    *line = text->substr(0, end);
    text->remove_prefix(end + 1);
  }
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  return true;
}

// The next word of `text` split at single spaces; `text` moves past it.
string_view nextWord(string_view* text) {
  const size_t end = text->find(' ');
  // With no space left, end is npos and the rest of the text is the word. Two spaces in a row give
  // an empty word, and so does exhausted text, so callers see a missing field as empty.
  const string_view word = text->substr(0, end);
  text->remove_prefix(end == string_view::npos ? text->size() : end + 1);
  return word;
}

// A decimal number of at most `maxDigits` digits, within `high`.
bool parseNumber(string_view text, size_t maxDigits, uint64_t high, uint64_t* value) {
  // The digit limit keeps the sum below from overflowing; the callers allow at most 9. Leading
  // zeros count as digits. The output is written only on success.
  if (text.empty() || text.size() > maxDigits) return false;
  uint64_t parsed = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    parsed = parsed * 10 + static_cast<uint64_t>(c - '0');
  }
  if (parsed > high) return false;
  *value = parsed;
  return true;
}

bool isToken(string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '!' || c == '%' || c == '*' || c == '_' || c == '+' || c == '`' ||
           c == '\'' || c == '~';
  });
}

bool isStartLine(string_view line) {
  if (line.size() > kMaxStartLine) return false;
  if (line.substr(0, 8) == "SIP/2.0 ") {
    uint64_t code = 0;
    // "SIP/2.0 200" is enough, as no reason phrase is required. The code must lie in 100..699.
    return line.size() >= 11 && parseNumber(line.substr(8, 3), 3, 699, &code) && code >= 100;
  }
  string_view rest = line;
  const string_view method = nextWord(&rest);
  const string_view uri = nextWord(&rest);
  const bool upper =
      std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  return upper && !method.empty() && method.size() <= 16 &&
         (startsWithIgnoringCase(uri, "sip:") || startsWithIgnoringCase(uri, "sips:") ||
          startsWithIgnoringCase(uri, "tel:")) &&
         rest == "SIP/2.0";
}

// What the header lines have told so far. haveLength tells a stated length of 0 from an absent
// one, with which the body runs to the end of the datagram.
struct Headers {
  bool sdp = false;
  bool haveLength = false;
  uint64_t length = 0;
};

// Content-Type and Content-Length, in their long and compact forms; false
// for a header line that is not one.
bool readHeader(string_view line, Headers* headers) {
  // front() needs a non-empty line, which holds because parseSipMessage ends the headers at the
  // first empty one.
  if (line.front() == ' ' || line.front() == '\t') return true;  // A folded continuation.
  const size_t colon = line.find(':');
  // The name is trimmed before the check, so "Content-Length : 142" is accepted.
  if (colon == string_view::npos || !isToken(trimmed(line.substr(0, colon)))) return false;
  const string_view name = trimmed(line.substr(0, colon));
  const string_view value = trimmed(line.substr(colon + 1));
  if (equalsIgnoringCase(name, "Content-Type") || equalsIgnoringCase(name, "c")) {
    // Parameters are cut off, so "application/sdp;charset=utf-8" still matches. Without a
    // semicolon, find gives npos and the whole value is kept.
    const string_view type = trimmed(value.substr(0, value.find(';')));
    headers->sdp = equalsIgnoringCase(type, "application/sdp");
  } else if (equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "l")) {
    // A second Content-Length refuses the message, so there is never a choice between two body
    // lengths.
    if (headers->haveLength || !parseNumber(value, 5, 65535, &headers->length)) return false;
    headers->haveLength = true;
  }
  return true;
}

// "IN IP4 192.0.2.1" or "IN IP6 2001:db8::1", a TTL or count after a slash
// allowed.
bool parseConnection(string_view value, FrameAddress* address) {
  if (nextWord(&value) != "IN") return false;
  const string_view type = nextWord(&value);
  const string_view host = value.substr(0, value.find('/'));
  char text[INET6_ADDRSTRLEN] = {};
  // inet_pton needs a terminated string. The buffer starts zeroed and the host must be shorter
  // than it, so at least one zero remains after the copy.
  if (host.empty() || host.size() >= sizeof(text) || host.find(' ') != string_view::npos) {
    return false;
  }
  memcpy(text, host.data(), host.size());
  FrameAddress parsed;
  if (type == "IP4") {
    parsed.version = 4;
    if (inet_pton(AF_INET, text, parsed.address) != 1) return false;
  } else if (type == "IP6") {
    parsed.version = 6;
    if (inet_pton(AF_INET6, text, parsed.address) != 1) return false;
  } else {
    return false;
  }
  // Reached only once the address has parsed, so a failure leaves the caller's value alone. The
  // port is not set here, as it comes from the media line.
  address->version = parsed.version;
  memcpy(address->address, parsed.address, sizeof(parsed.address));
  return true;
}

// One media section under construction, from its m= line to the next one or the end of the body.
// It cannot be finished earlier, because its c= and a=rtpmap: lines follow the m= line.
struct MediaDraft {
  SdpMedia media;
  bool rtp = false;  // An RTP profile with a port: worth keeping.
  bool haveAddress = false;
};

// "audio 49170 RTP/AVP 0 8 111"; a port count after a slash allowed.
bool parseMediaLine(string_view value, MediaDraft* draft) {
  const string_view kind = nextWord(&value);
  const string_view portText = nextWord(&value);
  const string_view protocol = nextWord(&value);
  uint64_t port = 0;
  if (kind.empty() || !parseNumber(portText.substr(0, portText.find('/')), 5, 65535, &port) ||
      protocol.empty()) {
    return false;
  }
  draft->media.kind = kind == "audio"   ? SdpMediaKind::kAudio
                      : kind == "video" ? SdpMediaKind::kVideo
                                        : SdpMediaKind::kOther;
  draft->media.address.port = static_cast<uint16_t>(port);
  // A search rather than a prefix test, so that "UDP/TLS/RTP/SAVPF" counts as well as "RTP/AVP".
  // Port 0 marks a stream that is not in use.
  draft->rtp = port != 0 && protocol.find("RTP/") != string_view::npos;
  while (!value.empty()) {
    const string_view format = nextWord(&value);
    if (!draft->rtp) continue;  // Formats of other protocols are not payload types.
    uint64_t payloadType = 0;
    // The count is tested before the append, so a 33rd payload type refuses the line instead of
    // being dropped quietly.
    if (!parseNumber(format, 3, 127, &payloadType) ||
        draft->media.formats.size() == kMaxSdpFormats) {
      return false;
    }
    SdpFormat entry;
    entry.payloadType = static_cast<uint8_t>(payloadType);
    draft->media.formats.push_back(entry);
  }
  return !draft->rtp || !draft->media.formats.empty();
}

// "111 opus/48000/2" for one of the media line's payload types.
bool parseRtpmap(string_view value, MediaDraft* draft) {
  const string_view typeText = nextWord(&value);
  uint64_t payloadType = 0;
  if (!parseNumber(typeText, 3, 127, &payloadType)) return false;
  const string_view name = value.substr(0, value.find('/'));
  // Equal sizes mean that no slash follows the name, so there is no clock rate. This also ensures
  // that the substr below starts within the value.
  if (name.empty() || name.size() > kMaxEncodingName || !isToken(name) ||
      name.size() == value.size()) {
    return false;
  }
  string_view rest = value.substr(name.size() + 1);
  uint64_t rate = 0;
  // Only the part up to the next slash is the rate: "48000/2" gives 48000, and the channel count
  // is ignored.
  if (!parseNumber(rest.substr(0, rest.find('/')), 9, 100000000, &rate) || rate == 0) return false;
  // A payload type that the media line did not list matches nothing and is passed over without an
  // error. One listed twice is filled in at both places.
  for (SdpFormat& format : draft->media.formats) {
    if (format.payloadType != payloadType) continue;
    format.encodingName.assign(name.data(), name.size());
    format.clockRate = static_cast<uint32_t>(rate);
  }
  return true;
}

// Closes a section: one that is not RTP is dropped, and one without its own c= line takes the
// session's address. RTP media with neither address fails the whole body.
bool finishMedia(MediaDraft* draft, const std::optional<FrameAddress>& session,
                 std::vector<SdpMedia>* media) {
  if (!draft->rtp) return true;
  if (!draft->haveAddress) {
    if (!session) return false;
    // Assigning the session address replaces the whole struct, so the media port is saved and put
    // back.
    const uint16_t port = draft->media.address.port;
    draft->media.address = *session;
    draft->media.address.port = port;
  }
  media->push_back(std::move(draft->media));
  return true;
}

bool parseSdp(string_view body, std::vector<SdpMedia>* media) {
  string_view line;
  if (!nextLine(&body, &line) || line != "v=0") return false;
  std::optional<FrameAddress> session;
  std::optional<MediaDraft> draft;
  size_t mediaLines = 0;
  while (nextLine(&body, &line)) {
    if (line.empty() && body.empty()) break;  // The last line's terminator.
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') return false;
    const string_view value = line.substr(2);
    if (line[0] == 'm') {
      // A new m= line ends the section before it, which by now has seen all its attributes.
      if (draft && !finishMedia(&*draft, session, media)) return false;
      // Counts every m= line, including those that finishMedia later drops.
      if (++mediaLines > kMaxSdpMedia) return false;
      draft.emplace();
      if (!parseMediaLine(value, &*draft)) return false;
    } else if (line[0] == 'c') {
      FrameAddress address;
      if (!parseConnection(value, &address)) return false;
      // Once a draft exists it stays set, so only c= lines before the first m= line reach the
      // session address.
      if (draft) {
        const uint16_t port = draft->media.address.port;
        draft->media.address = address;
        draft->media.address.port = port;
        draft->haveAddress = true;
      } else {
        session = address;
      }
    } else if (line[0] == 'a' && draft && value.substr(0, 7) == "rtpmap:") {
      if (!parseRtpmap(value.substr(7), &*draft)) return false;
    }
  }
  // No m= line follows the last section, so it is closed here. A body without media lines is
  // accepted with an empty list.
  return !draft || finishMedia(&*draft, session, media);
}

}  // namespace

bool looksLikeSip(const uint8_t* data, size_t size) {
  // Every start line begins with a capital ("SIP/2.0", "INVITE"); RTP and
  // RTCP begin with the version bits 10, so that most datagrams cost one
  // look.
  if (data == nullptr || size < 12 || data[0] < 'A' || data[0] > 'Z') return false;
  // Bounds the search for the line end whatever the datagram's size. A longer start line keeps
  // more than kMaxStartLine bytes after the cut, and isStartLine refuses it.
  const string_view text(reinterpret_cast<const char*>(data), std::min(size, kMaxStartLine + 2));
  const size_t end = text.find('\n');
  string_view line = text.substr(0, std::min(end, kMaxStartLine + 2));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return isStartLine(line);
}

SipMessage parseSipMessage(const uint8_t* data, size_t size) {
  SipMessage message;
  if (!looksLikeSip(data, size)) return message;
  // Set before parsing, so that each early return below reports a malformed message unless it
  // changes the verdict first.
  message.verdict = SipVerdict::kMalformed;
  string_view text(reinterpret_cast<const char*>(data), size);
  string_view line;
  nextLine(&text, &line);  // The start line, read above.
  Headers headers;
  size_t count = 0;
  bool ended = false;
  while (nextLine(&text, &line)) {
    if (line.empty()) {
      ended = true;
      break;
    }
    if (++count > kMaxHeaders || !readHeader(line, &headers)) return message;
  }
  // The headers must end with an empty line; a datagram that stops before it was cut short.
  if (!ended) return message;
  if (headers.haveLength) {
    // A length beyond the bytes at hand is malformed, while a shorter one trims the body: with 100
    // stated and 120 present, the last 20 are ignored.
    if (headers.length > text.size()) return message;
    text = text.substr(0, headers.length);
  }
  // An empty body counts as no SDP even when the Content-Type announces one.
  if (!headers.sdp || text.empty()) {
    message.verdict = SipVerdict::kNoSdp;
    return message;
  }
  if (!parseSdp(text, &message.media)) {
    // Sections finished before the failure are already in the list, so it is emptied to avoid
    // handing out a partial result.
    message.media.clear();
    return message;
  }
  message.verdict = SipVerdict::kSdp;
  return message;
}

}  // namespace rtp_probe
