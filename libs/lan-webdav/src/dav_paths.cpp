/*
 * Converts between the text of HTTP requests and the names the server works with. On the way in,
 * check_dav_host judges the Host header, dav_request_path reduces a full URL to its path, and
 * decode_dav_path turns that path into decoded segments or refuses it. On the way out, segments
 * become links, text becomes HTML, and size and time become an ETag. The functions share no state,
 * and encoding a segment and decoding it again gives back the same valid UTF-8 name.
 */
#include "lan-webdav/dav_paths.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

namespace kz::lan_webdav {

namespace {

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Takes a std::string because inet_pton needs a terminated string.
bool is_ipv4(const std::string& text) {
  in_addr out{};
  return ::inet_pton(AF_INET, text.c_str(), &out) == 1;
}

bool is_ipv6(const std::string& text) {
  in6_addr out{};
  return ::inet_pton(AF_INET6, text.c_str(), &out) == 1;
}

// Returns -1 for a character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the length from the lead byte, then adds six bits per following byte: C3 A9 starts with 3
// and becomes 0xE9.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      // C0 AF, for example, yields 0x2F, a two-byte spelling of the slash.
      return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::string> percent_decode(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != '%') {
      out.push_back(piece[i]);
      continue;
    }
    // Both digits must lie inside the piece: at the start of "%41" the test is 2 >= 3 and passes
    // on, for "%4" it is 2 >= 2 and fails.
    if (i + 2 >= piece.size()) return std::nullopt;
    const int hi = hex_value(piece[i + 1]);
    const int lo = hex_value(piece[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked on the whole result, because one character can span several escapes, as in %C3%A9.
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace

// Accepts IP addresses, localhost and names under .local. A request without the header passes, but
// an empty header does not.
bool check_dav_host(std::optional<std::string_view> host) {
  if (!host) return true;
  const std::string_view value = trim(*host);
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return false;
    // Text after the bracket, such as a port, plays no part in the decision.
    return is_ipv6(std::string(value.substr(1, close - 1)));
  }
  std::string_view name = value;
  // Drops the port, then one trailing dot, then the case: "Box.Local.:8080" is compared as
  // "box.local".
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return is_ipv4(lower) || lower == "localhost" || lower.ends_with(".local");
}

std::string_view dav_request_path(std::string_view path) {
  const auto scheme = path.find("://");
  if (scheme == std::string_view::npos) return path;
  const auto slash = path.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
}

// Splits before decoding, so an escaped slash stays inside its segment: "/Movies//a%2Fb/" gives
// "Movies" and "a/b". Empty pieces are skipped, and the root gives an empty list.
std::optional<DavSegments> decode_dav_path(std::string_view path) {
  DavSegments segments;
  size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty()) {
      auto decoded = percent_decode(piece);
      // Tested after decoding, so "%2E%2E" is refused just like "..".
      if (!decoded || *decoded == "." || *decoded == "..") return std::nullopt;
      segments.push_back(std::move(*decoded));
    }
    start = end + 1;
  }
  return segments;
}

std::string percent_encode_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    // Unsigned, since a negative char would give a negative index into kHex for bytes above 0x7F.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string build_dav_href(const DavSegments& segments, bool collection) {
  std::string href = "/";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) href.push_back('/');
    href += percent_encode_segment(segments[i]);
  }
  // Movies and 2024 as a collection give "/Movies/2024/". The root is already a slash and must not
  // get a second one.
  if (collection && !segments.empty()) href.push_back('/');
  return href;
}

// Works in one pass, so the ampersands it inserts are not escaped again. Both kinds of quote are
// covered, which makes the result fit for attribute values too.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string dav_etag(uint64_t size, std::optional<int64_t> modified_ms) {
  // Two 64-bit numbers take at most 32 hex digits, plus two quotes, a dash and the terminator, so
  // the text fits.
  char buffer[64];
  // A missing or negative time counts as 0, which also keeps a negative value from wrapping in the
  // cast. A size of 300000 at 1700000000000 ms gives "493e0-18bcfe56800".
  const auto time = static_cast<unsigned long long>(std::max<int64_t>(modified_ms.value_or(0), 0));
  const int n = std::snprintf(buffer, sizeof buffer, "\"%llx-%llx\"", static_cast<unsigned long long>(size), time);
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace kz::lan_webdav
