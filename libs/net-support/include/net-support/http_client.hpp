// The one way the application talks HTTP to the outside. The HTTP library itself lives in a
// module of the private library folder, loaded with the first request or address read (see
// http_module_abi.hpp); building a client loads nothing. Every client built here logs one
// record per request (target "net": method, address without port/query, outcome, status,
// duration). Clients are cheap shared handles, safe for concurrent requests, and share one
// connection pool per client.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kz::net {

struct HttpClientConfig {
  // The whole request (connect, send, receive the body) must finish within it.
  std::optional<std::chrono::milliseconds> timeout;
  // Time allowed for establishing the connection.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // A request fails with `Timeout` when nothing arrives for this long, while the answer's head
  // is awaited or between two pieces of the body (whole seconds; a shorter value counts as
  // one second). A transfer that keeps sending is never cut off by it.
  std::optional<std::chrono::milliseconds> read_timeout;
  // True: no proxy at all. False: the proxy environment variables (http_proxy/HTTP_PROXY,
  // https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY, no_proxy/NO_PROXY) are followed.
  bool no_proxy = false;
  // False accepts any server certificate; only the crash-report client offers it, when its
  // user asks for it explicitly ("SSL_VERIFY=false"), and says so in a WARN line.
  bool verify_tls = true;
  // A PEM file of certificate authorities trusted instead of the system's (a private
  // deployment, or a test's own loopback server). Empty: the system's store.
  std::string ca_file;
  // True: only HTTPS is spoken, redirects included (a redirect to plain HTTP fails the
  // request). The updater sets it, so nobody on the path can answer in its place.
  bool https_only = false;
};

class HttpMethod {
 public:
  enum Kind : uint8_t { Options, Get, Post, Put, Delete, Head, Trace, Connect, Patch, Extension };
  HttpMethod(Kind kind = Get) : kind_(kind) {}  // NOLINT: implicit on purpose
  // An extension method, sent as given.
  static HttpMethod extension(std::string name) {
    HttpMethod m(Extension);
    m.extension_ = std::move(name);
    return m;
  }
  Kind kind() const { return kind_; }
  const std::string& extension_name() const { return extension_; }

 private:
  Kind kind_;
  std::string extension_;
};

// "OPTIONS", "GET", "POST", "PUT", "DELETE", "HEAD", "TRACE", "CONNECT", "PATCH", or the
// extension method's own text.
std::string http_method_name(const HttpMethod& method);

using Header = std::pair<std::string, std::string>;

// The largest response body a request collects into memory unless it asks for another limit.
inline constexpr uint64_t kDefaultMaxBodyBytes = 16u * 1024 * 1024;

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  // Called once with the final response's status and headers (names lower-cased) before the
  // first piece of its body, or at the end when it has none; answering false stops the
  // transfer (the request then fails with "aborted by caller").
  std::function<bool(long status, const std::vector<std::pair<std::string, std::string>>& headers)> on_head;
  // False: no compressed transfer encoding is asked for, so the body's bytes (and byte ranges)
  // are those of the resource itself. For downloads that are resumed or measured.
  bool accept_compressed = true;
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // When set, the response body is handed to it piece by piece instead of being collected;
  // answering false aborts the transfer (the request then fails with "aborted by caller").
  std::function<bool(std::span<const char>)> on_body;
  // Polled while the request runs (also while it waits for data); answering true stops it
  // (the request then fails with "cancelled"). For cancellation tokens of long downloads.
  std::function<bool()> cancelled;
  // The most response-body bytes this call accepts (after content decoding); beyond it the
  // request fails with `TooLarge`. Unset: kDefaultMaxBodyBytes when the body is collected,
  // no limit when `on_body` consumes it.
  std::optional<uint64_t> max_body_bytes;
};

struct HttpResponse {
  long status = 0;
  std::vector<Header> headers;  // names lower-cased, in arrival order (last response only)
  std::string body;             // empty when `on_body` consumed it

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpErrorKind : uint8_t { InvalidUrl, Connect, Tls, Timeout, Aborted, TooLarge, Other };

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

class HttpClient {
 public:
  // A request passes through `log_outbound_request`; the client never retries by itself.
  HttpResult send(const HttpRequest& request) const;
  HttpResult get(std::string url) const;
  HttpResult post_json(std::string url, std::string body) const;

  const HttpClientConfig& config() const;

  struct Impl;

 private:
  friend HttpClient build_http_client(const HttpClientConfig& config);
  explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Builds a client. Failing to initialise the HTTP library is a programming error: the
// process stops.
HttpClient build_http_client(const HttpClientConfig& config);

// The shared outbound client (20 s timeout, proxies followed), built once per process.
void ensure_shared_http_client();
HttpClient shared_http_client();

// Nothing for 200-299; otherwise `what + " failed with status " + status`.
std::expected<void, std::string> check_http_status(std::string_view what, long status);

// The address text a request is logged with: scheme "://" host and path, without port,
// user information, query or fragment; for an address without a host, its path alone.
std::string loggable_url(std::string_view url);

// The host of `url` as requests read it (any scheme is accepted; nothing is fetched); nothing
// when the address has none or is not one.
std::optional<std::string> url_host(std::string_view url);

// True when the host of `url` is "localhost" (any case), an IPv4 address in 127.0.0.0/8 or
// the IPv6 loopback (brackets removed). Unparsable addresses, and none, are not local.
bool is_local_api_host(std::optional<std::string_view> url);

}  // namespace kz::net
