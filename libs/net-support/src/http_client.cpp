/*
 * Sends requests through a function table taken from a separately loaded module and logs one
 * record for each. The first address read or request loads the module, and the outcome, good or
 * bad, is kept for the whole process. `send` hands the request to `Impl::perform`, which opens the
 * client's pool once and passes it on with the configuration. Copies of a client share one `Impl`,
 * and so one pool.
 */
#include "net-support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "http_module_abi.hpp"
#include "observability/log.hpp"
#include "observability/span.hpp"
#include "platform/private_module.hpp"

namespace kz::net {
namespace {

constexpr const char* kLogTarget = "net";

// Changes only A to Z, whatever the locale; other bytes pass through as they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

namespace http_module {

std::filesystem::path module_path() { return platform::detail::private_module_path(kFileName); }

// The version is compared before anything else in the table is used, because the layout of the
// rest depends on it. A refused module is closed again, so its table pointer must not leave this
// function.
std::expected<const Api*, std::string> load_from(const std::filesystem::path& file) {
  auto opened = platform::detail::open_private_module(file, kEntrySymbol, "the HTTP module");
  if (!opened) return std::unexpected(opened.error());
  const Api* table = reinterpret_cast<EntryFunction>(opened->entry)(kAbiVersion);
  if (!table || table->abi_version != kAbiVersion) {
    platform::detail::close_private_module(*opened);
    return std::unexpected("the HTTP module " + file.string() + " was built for another version of this program");
  }
  return table;  // stays loaded for the life of the process
}

// The local static makes concurrent first callers wait for a single load. A failure is kept too:
// it is logged once, later calls get the same error, and the load is not tried again.
const std::expected<const Api*, std::string>& api() {
  static const std::expected<const Api*, std::string> loaded = []() -> std::expected<const Api*, std::string> {
    const auto file = module_path();
    if (file.empty()) {
      std::string why = "the HTTP module cannot be found: the program's own path is unknown";
      KZ_WARN(kLogTarget, "[net] {}", why);
      return std::unexpected(std::move(why));
    }
    auto table = load_from(file);
    if (!table) {
      KZ_WARN(kLogTarget, "[net] {}", table.error());
      return table;
    }
    // As when libcurl was linked into the program: a library that cannot start is a
    // programming error.
    if (const std::string failed = (*table)->start_error(); !failed.empty()) {
      KZ_ERROR(kLogTarget, "[net] failed to initialise the HTTP library: {}", failed);
      std::abort();
    }
    return table;
  }();
  return loaded;
}

}  // namespace http_module

// Shared by the copies of a client through a pointer to const, hence the mutable members for the
// pool that is made late. Copying is deleted so that one pool is closed exactly once.
struct HttpClient::Impl {
  HttpClientConfig config;
  // The module's connection cache, made with the first request.
  mutable std::once_flag pool_once;
  mutable void* pool = nullptr;
  mutable const http_module::Api* pool_api = nullptr;  // the module that made `pool`
  mutable std::string pool_error;

  explicit Impl(HttpClientConfig c) : config(c) {}
  ~Impl() {
    // The pool is still null when no request was sent or opening failed. Otherwise it goes back to
    // the same table that opened it.
    if (pool) pool_api->close_pool(pool);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  HttpResult perform(const HttpRequest& request) const;
};

std::string http_method_name(const HttpMethod& method) {
  switch (method.kind()) {
    case HttpMethod::Options: return "OPTIONS";
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Delete: return "DELETE";
    case HttpMethod::Head: return "HEAD";
    case HttpMethod::Trace: return "TRACE";
    case HttpMethod::Connect: return "CONNECT";
    case HttpMethod::Patch: return "PATCH";
    // Leaves the switch for the method's own text; having no default label lets a compiler warn
    // when a new kind is not handled.
    case HttpMethod::Extension: break;
  }
  return method.extension_name();
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // Only the wanted name is folded, as stored names are lower-case already: "Content-Type" finds
  // "content-type".
  std::string wanted = lower_ascii(name);
  for (const auto& [k, v] : headers) {
    if (k == wanted) return v;
  }
  return std::nullopt;
}

namespace {

// libcurl's reading of `url` (through the module); nothing when it is not an address or the
// module is missing.
std::optional<http_module::UrlParts> split_url(std::string_view url) {
  const auto& api = http_module::api();
  if (!api) return std::nullopt;
  return (*api)->split_url(url);
}

}  // namespace

// The result is put together from the parsed parts, so whatever is not joined here cannot reach
// the log. An unreadable address gives a fixed word and is not echoed.
std::string loggable_url(std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return "invalid-url";
  if (!parts->host) return parts->path;
  return parts->scheme + "://" + *parts->host + parts->path;
}

std::optional<std::string> url_host(std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return std::nullopt;
  return parts->host;
}

bool is_local_api_host(std::optional<std::string_view> url) {
  // Decided before any parsing, so a missing or empty address does not load the module.
  if (!url || url->empty()) return false;
  auto parts = split_url(*url);
  if (!parts || !parts->host) return false;
  std::string_view host = *parts->host;
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  if (lower_ascii(host) == "localhost") return true;
  // `inet_pton` needs a terminated string, which a trimmed view does not promise.
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

HttpResult HttpClient::Impl::perform(const HttpRequest& request) const {
  const auto& api = http_module::api();
  if (!api) return std::unexpected(HttpError{HttpErrorKind::Other, api.error()});
  // Concurrent first requests wait here until one of them has opened the pool. A failed opening
  // also counts as done, so later requests of this client return the stored error.
  std::call_once(pool_once, [&] {
    pool = (*api)->open_pool();
    pool_api = *api;
    if (!pool) pool_error = "failed to create the HTTP connection pool";
  });
  if (!pool) return std::unexpected(HttpError{HttpErrorKind::Other, pool_error});
  return (*api)->perform(pool, config, request, http_method_name(request.method));
}

HttpResult HttpClient::send(const HttpRequest& request) const {
  // One record per request: method, address, outcome, status or error, duration.
  const std::string method = http_method_name(request.method);
  // Worked out before the clock starts: this call may be the one that loads the module, and that
  // time stays out of `elapsed_ms`.
  const std::string url = loggable_url(request.url);
  const auto started = std::chrono::steady_clock::now();
  HttpResult result = impl_->perform(request);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const uint64_t ms = static_cast<uint64_t>(elapsed_ms < 0 ? 0 : elapsed_ms);
  // "ok" means that an answer arrived, whatever its status; a 404 is logged here with its status,
  // not as an error.
  if (result) {
    KZ_EVENT(obs::Level::Info, "net", {"event", "outbound_request"}, {"outcome", "ok"}, {"method", method},
             {"url", url}, {"status", static_cast<int64_t>(result->status)}, {"elapsed_ms", ms});
  } else {
    KZ_EVENT(obs::Level::Info, "net", {"event", "outbound_request"}, {"outcome", "error"}, {"method", method},
             {"url", url}, {"elapsed_ms", ms}, {"error", result.error().message});
  }
  return result;
}

HttpResult HttpClient::get(std::string url) const {
  HttpRequest r;
  r.url = std::move(url);
  return send(r);
}

HttpResult HttpClient::post_json(std::string url, std::string body) const {
  HttpRequest r;
  r.method = HttpMethod::Post;
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return send(r);
}

// The reference stays valid as long as some copy of this client exists.
const HttpClientConfig& HttpClient::config() const { return impl_->config; }

HttpClient build_http_client(const HttpClientConfig& config) {
  return HttpClient(std::make_shared<const HttpClient::Impl>(config));
}

namespace {
// `g_shared` is written only inside the once-call, and readers pass through that call first, so no
// further lock is needed.
std::once_flag g_shared_once;
std::optional<HttpClient> g_shared;
}  // namespace

void ensure_shared_http_client() {
  std::call_once(g_shared_once, [] {
    HttpClientConfig config;
    config.timeout = std::chrono::seconds(20);
    g_shared = build_http_client(config);
  });
}

HttpClient shared_http_client() {
  ensure_shared_http_client();
  return *g_shared;
}

std::expected<void, std::string> check_http_status(std::string_view what, long status) {
  // 200 and 299 still pass; 199, 300 and the 0 of an unfilled response do not.
  if (status >= 200 && status <= 299) return {};
  return std::unexpected(std::string(what) + " failed with status " + std::to_string(status));
}

}  // namespace kz::net
