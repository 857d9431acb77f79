// A small blocking HTTP/1.1 layer: one request per connection, one response with
// "Connection: close". No keep-alive, no pipelining, no chunked coding; heads and bodies are
// bounded (see the constants).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http-mini/byte_stream.hpp"

namespace kz::http_mini {

inline constexpr size_t kReadChunk = 1024;
inline constexpr size_t kMaxHead = 16384;  // bytes before the blank line
inline constexpr size_t kMaxBody = 65536;

struct HttpRequest {
  std::string method;                          // exactly as sent
  std::string target;                          // path and query, undecoded
  std::map<std::string, std::string> headers;  // lower-cased names, trimmed values; the last one wins
  std::string body;                            // at most kMaxBody bytes
};

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;  // inclusive
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ReadOptions {
  Deadline deadline;       // the whole request must arrive before it
  Deadline head_deadline;  // the head (up to its blank line) must arrive before it as well
  bool head_only = false;  // stop after the head: the body stays empty and is not read
};

// A request, nothing (the peer closed before sending a byte) or an error text:
// "read request: …", "truncated request", "request headers too large",
// "headers not valid UTF-8", "missing method", "missing path", "read body: …".
std::expected<std::optional<HttpRequest>, std::string> read_request(ByteStream& stream,
                                                                     const ReadOptions& options = {});

std::expected<void, std::string> write_response(ByteStream& stream, int status, std::string_view reason,
                                                std::string_view content_type, std::string_view body);
// Status line, "Connection: close", the headers in order and the blank line; the caller streams
// the body and lists its Content-Length itself.
std::expected<void, std::string> write_response_head(ByteStream& stream, int status, std::string_view reason,
                                                     const HeaderList& headers);
// 503 "Service Unavailable" with "Retry-After: 1" and `body`: the server cannot take the request
// now (its connections are all busy), the client may ask again in a moment.
std::expected<void, std::string> write_busy_response(ByteStream& stream, std::string_view content_type,
                                                     std::string_view body);

struct RequestTarget {
  std::string_view path;
  std::optional<std::string_view> query;
};
RequestTarget split_request_target(std::string_view target);

// The trimmed value of the first `name=value` pair whose key equals `name` and whose value is not
// blank. No percent-decoding.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// One satisfiable range of a "bytes=" value, clamped to `total`; none for several ranges, an
// empty resource, malformed numbers or an unsatisfiable range.
std::optional<ByteRange> parse_byte_range(std::string_view value, uint64_t total);

std::optional<std::string> bearer_token(const HttpRequest& request);
std::optional<std::string> range_header(const HttpRequest& request);

// The offset just after the first "\r\n\r\n", if any.
std::optional<size_t> find_header_end(std::string_view buffer);

}  // namespace kz::http_mini
