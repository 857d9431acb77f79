/*
 * Reads one request from a byte stream and formats responses. Reading gathers chunks until the
 * blank line, checks the size of the head, parses it, and then collects the body that
 * Content-Length announces, up to the cap. The writers build a head as one string and hand it to
 * the stream. The remaining functions are lookups on text or on a parsed request; those on a
 * request rely on the lower-cased header names that parsing stores.
 */
#include "http-mini/http.hpp"

#include <algorithm>
#include <charconv>

#include "util-common/text.hpp"

namespace kz::http_mini {
namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Digits only, no sign, no overflow.
std::optional<uint64_t> parse_digits(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Twenty nines are all digits but exceed 64 bits, which from_chars reports through `ec`.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal number with one optional leading "+".
std::optional<uint64_t> parse_unsigned(std::string_view text) {
  // One sign at most is dropped: "+2" gives 2, while "++2" leaves "+2", which is refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_digits(text);
}

// How many bytes at the end of `buffer` could be the start of the terminator.
size_t partial_terminator_suffix(std::string_view buffer) {
  // Tries the longest prefix first: a buffer ending in "\r\n\r" gives 3, although it also ends in
  // "\r". All four bytes need no test, because the caller has already searched for the full
  // terminator.
  for (size_t n = std::min(kTerminator.size() - 1, buffer.size()); n > 0; --n) {
    if (buffer.ends_with(kTerminator.substr(0, n))) return n;
  }
  return 0;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects the head without its blank line, so the last line has no "\r\n" after it. Each error is
// returned before `request` is touched.
std::expected<void, std::string> parse_head(std::string_view head, HttpRequest& request) {
  if (!util::is_valid_utf8(head)) return std::unexpected(std::string("headers not valid UTF-8"));
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);

  std::vector<std::string_view> words;
  size_t i = 0;
  // Stops after two words, so the protocol version is never looked at: "GET /x HTTP/1.1 more"
  // gives "GET" and "/x". A run of blanks counts as one separator.
  while (i < request_line.size() && words.size() < 2) {
    while (i < request_line.size() && is_ascii_space(request_line[i])) ++i;
    size_t begin = i;
    while (i < request_line.size() && !is_ascii_space(request_line[i])) ++i;
    if (i > begin) words.push_back(request_line.substr(begin, i - begin));
  }
  if (words.empty()) return std::unexpected(std::string("missing method"));
  if (words.size() < 2) return std::unexpected(std::string("missing path"));
  request.method = words[0];
  request.target = words[1];

  // `line_end` is where the previous line stopped. It is npos at once when the head is a request
  // line alone, and then no headers are read.
  while (line_end != std::string_view::npos) {
    size_t begin = line_end + 2;
    line_end = head.find("\r\n", begin);
    std::string_view line = head.substr(begin, line_end == std::string_view::npos ? std::string_view::npos
                                                                                  : line_end - begin);
    size_t colon = line.find(':');
    // A line without a colon is skipped, not refused. Only the first colon splits, so "Host: a:80"
    // keeps "a:80" as its value.
    if (colon == std::string_view::npos) continue;
    request.headers[lower_ascii(util::trim(line.substr(0, colon)))] =
        std::string(util::trim(line.substr(colon + 1)));
  }
  return {};
}

}  // namespace

std::optional<size_t> find_header_end(std::string_view buffer) {
  size_t at = buffer.find(kTerminator);
  if (at == std::string_view::npos) return std::nullopt;
  return at + kTerminator.size();
}

std::expected<std::optional<HttpRequest>, std::string> read_request(ByteStream& stream, const ReadOptions& options) {
  std::string buffer;
  buffer.reserve(kReadChunk);
  char chunk[kReadChunk];
  size_t head_end = 0;
  Deadline head_deadline = options.deadline;
  // The head is held to the earlier of the two deadlines, or to its own when the request has none.
  if (options.head_deadline && (!head_deadline || *options.head_deadline < *head_deadline)) {
    head_deadline = options.head_deadline;
  }
  for (;;) {
    auto n = stream.read_some(chunk, sizeof chunk, head_deadline);
    if (!n) return std::unexpected("read request: " + n.error());
    if (*n == 0) {
      if (buffer.empty()) return std::optional<HttpRequest>();
      return std::unexpected(std::string("truncated request"));
    }
    // Only the new bytes and the three before them can complete the terminator.
    size_t search_from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
    buffer.append(chunk, *n);
    if (auto end = find_header_end(std::string_view(buffer).substr(search_from))) {
      // `end` counts from `search_from`. If 20 buffered bytes end in "\r\n" and the next chunk
      // starts with "\r\n", the search begins at 17, finds the terminator at 1, gives 5, and the
      // head ends at 22.
      head_end = search_from + *end;
      break;
    }
    // The bytes that may begin the terminator are not head yet, so a head of exactly the
    // limit is accepted however the reads happen to split it.
    if (buffer.size() - partial_terminator_suffix(buffer) > kMaxHead) {
      return std::unexpected(std::string("request headers too large"));
    }
  }
  std::string_view head = std::string_view(buffer).substr(0, head_end - kTerminator.size());
  // The chunk that crosses the limit may also bring the terminator, and the loop then ends before
  // its own size check, so the size is tested again here.
  if (head.size() > kMaxHead) return std::unexpected(std::string("request headers too large"));

  HttpRequest request;
  if (auto parsed = parse_head(head, request); !parsed) return std::unexpected(parsed.error());
  if (options.head_only) return request;

  uint64_t wanted = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    // A malformed or overflowing length counts as zero, like a missing one, and body bytes that
    // came with the head are then cut off below.
    wanted = parse_unsigned(it->second).value_or(0);
  }
  wanted = std::min<uint64_t>(wanted, kMaxBody);
  // Whatever followed the terminator in the last chunk already belongs to the body. Reads take
  // whole chunks and may overshoot, so the final resize trims: a length of 3 with "abcdef"
  // received leaves "abc".
  request.body.assign(buffer, head_end);
  while (request.body.size() < wanted) {
    auto n = stream.read_some(chunk, sizeof chunk, options.deadline);
    if (!n) return std::unexpected("read body: " + n.error());
    // A peer that ends early is no error; the body just stays shorter than announced.
    if (*n == 0) break;
    request.body.append(chunk, *n);
  }
  if (request.body.size() > wanted) request.body.resize(wanted);
  return request;
}

std::expected<void, std::string> write_response(ByteStream& stream, int status, std::string_view reason,
                                                std::string_view content_type, std::string_view body) {
  std::string out;
  // The fixed text with a three-digit status takes 70 bytes, which leaves 26 for the digits of the
  // length.
  out.reserve(96 + reason.size() + content_type.size() + body.size());
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason);
  out.append("\r\nConnection: close\r\nContent-Type: ").append(content_type);
  out.append("\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  out.append(body);
  return stream.write_all(out);
}

std::expected<void, std::string> write_response_head(ByteStream& stream, int status, std::string_view reason,
                                                     const HeaderList& headers) {
  std::string out;
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason).append("\r\n");
  out.append("Connection: close\r\n");
  for (const auto& [name, value] : headers) out.append(name).append(": ").append(value).append("\r\n");
  out.append("\r\n");
  return stream.write_all(out);
}

std::expected<void, std::string> write_busy_response(ByteStream& stream, std::string_view content_type,
                                                     std::string_view body) {
  if (auto head = write_response_head(stream, 503, "Service Unavailable",
                                      {{"Content-Type", std::string(content_type)},
                                       {"Content-Length", std::to_string(body.size())},
                                       {"Retry-After", "1"}});
      !head) {
    // Stops here so that a body is never sent after a failed head.
    return head;
  }
  return stream.write_all(body);
}

// Both views point into `target`, which must outlive them.
RequestTarget split_request_target(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, std::nullopt};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  size_t begin = 0;
  for (;;) {
    size_t amp = query.find('&', begin);
    std::string_view piece = query.substr(begin, amp == std::string_view::npos ? std::string_view::npos : amp - begin);
    size_t eq = piece.find('=');
    // Keys are compared byte for byte and untrimmed. For "a=&a=2" the first "a" is blank, so the
    // loop goes on and returns "2".
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      std::string_view value = util::trim(piece.substr(eq + 1));
      if (!value.empty()) return std::string(value);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    begin = amp + 1;
  }
}

std::optional<ByteRange> parse_byte_range(std::string_view value, uint64_t total) {
  value = util::trim(value);
  if (!value.starts_with("bytes=")) return std::nullopt;
  std::string_view rest = value.substr(6);
  // Refusing a zero `total` here keeps `total - 1` below from wrapping.
  if (rest.find(',') != std::string_view::npos || total == 0) return std::nullopt;
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view first = rest.substr(0, dash);
  std::string_view second = rest.substr(dash + 1);
  if (!first.empty()) {
    auto start = parse_digits(first);
    if (!start || *start >= total) return std::nullopt;
    uint64_t end = total - 1;
    if (!second.empty()) {
      auto asked = parse_digits(second);
      if (!asked) return std::nullopt;
      end = std::min(*asked, total - 1);
    }
    // Clamping cannot cause this, since the start is at most `total - 1`; a reversed pair such as
    // "5-3" does.
    if (end < *start) return std::nullopt;
    return ByteRange{*start, end};
  }
  // With no first number the second one counts bytes from the end: "-100" of 1000 gives 900 to
  // 999. Comparing before subtracting keeps "-5000" from wrapping and gives 0 to 999.
  auto suffix = parse_digits(second);
  if (!suffix || *suffix == 0) return std::nullopt;
  return ByteRange{*suffix >= total ? 0 : total - *suffix, total - 1};
}

std::optional<std::string> bearer_token(const HttpRequest& request) {
  auto it = request.headers.find("authorization");
  // The scheme is matched with its exact case and one space; further blanks around the token are
  // trimmed.
  if (it == request.headers.end() || !it->second.starts_with("Bearer ")) return std::nullopt;
  std::string_view token = util::trim(std::string_view(it->second).substr(7));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> range_header(const HttpRequest& request) {
  auto it = request.headers.find("range");
  if (it == request.headers.end()) return std::nullopt;
  return it->second;
}

}  // namespace kz::http_mini
