// The HTTP module: every request and address that needs libcurl (see http_module_abi.hpp).
// It links libcurl and nothing of ours; the host logs the requests.
#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>

#include "http_module_abi.hpp"

namespace kz::net::http_module {
namespace {

// Sent as the User-Agent of the requests made through `perform`.
constexpr const char* kUserAgent = "KelmoZib/1.3.0";
// A `long` because `curl_easy_setopt` is variadic and reads its numeric options as `long`; a plain
// `int` would not be converted.
constexpr long kMaxRedirects = 10;

// libcurl's global start, once per process; the text says why it failed.
const std::string& start_result() {
  // A function-local static: concurrent first callers wait for one initialisation, and later calls
  // read the stored text. A failed start is therefore remembered and not tried again.
  static const std::string result = [] {
    const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    return rc == CURLE_OK ? std::string() : std::string(curl_easy_strerror(rc));
  }();
  return result;
}

// Changes A to Z alone, whatever the locale, so "Content-Type" becomes "content-type" and other
// bytes stay as they are. Response header names and URL schemes pass through it so they can be
// compared exactly.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first variable that is set and not empty wins; one set to an empty value counts as unset and
// the search goes on. The returned pointer belongs to the environment, so callers copy the text at
// once.
const char* env_first(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (const char* v = std::getenv(n); v && *v) return v;
  }
  return nullptr;
}

// Maps libcurl's code to the kind the caller sees, for failures that the callbacks here did not
// cause. A timeout while connecting arrives as CURLE_OPERATION_TIMEDOUT and so counts as Timeout,
// not Connect. Codes without a case, such as too many redirects, become Other.
HttpErrorKind classify(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorKind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return HttpErrorKind::Tls;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrorKind::Aborted;
    default:
      return HttpErrorKind::Other;
  }
}

// State of one request. It lives on the stack of `perform`, and libcurl passes its address back to
// the callbacks as `user`. The last three flags record why a callback stopped the transfer, since
// libcurl's own code cannot tell a refused head from a body that grew too large.
struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* easy = nullptr;
  bool head_delivered = false;
  HttpResponse response;
  // Unset means no limit; `perform` fills it before the transfer starts.
  std::optional<uint64_t> body_limit;
  uint64_t body_bytes = 0;
  bool aborted = false;
  bool cancelled = false;
  bool too_large = false;
};

// Hands the final response's head to the request's `on_head`, once; false stops the transfer.
bool deliver_head(Transfer& t) {
  if (t.head_delivered) return true;
  // Set before the caller's function runs, so a head that was refused is not offered a second
  // time.
  t.head_delivered = true;
  if (!t.request->on_head) return true;
  // The status is asked from libcurl here because `response.status` is filled in only after the
  // transfer has ended.
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (!t.request->on_head(status, t.response.headers)) {
    t.aborted = true;
    return false;
  }
  return true;
}

// Receives the body in pieces. The head goes out before the first piece, so `on_head` can refuse a
// response before `on_body` sees any of it.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!deliver_head(*t)) return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  // Counted before the piece is kept or passed on. With a limit of 10 and two pieces of 6 bytes,
  // the second brings the count to 12 and is refused whole; a body of exactly 10 bytes passes. The
  // count is of the bytes libcurl hands over, after any decompression.
  t->body_bytes += n;
  if (t->body_limit && t->body_bytes > *t->body_limit) {
    t->too_large = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  // With `on_body` the pieces go to the caller and `response.body` stays empty.
  if (t->request->on_body) {
    if (!t->request->on_body(std::span<const char>(data, n))) {
      t->aborted = true;
      return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
    return n;
  }
  t->response.body.append(data, n);
  return n;
}

// Installed only when the request has a `cancelled` function. libcurl also calls it while no data
// moves, so a request that is waiting for its answer can be cancelled too.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancelled && t->request->cancelled()) {
    t->cancelled = true;
    return 1;  // makes libcurl stop with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

// libcurl calls this once per header line, line ending included and without a closing NUL. The
// return value must be the full `n`, not the trimmed length, or libcurl fails the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (redirect, 100-continue) starts
    return n;
  }
  auto colon = line.find(':');
  // The blank line that ends the head has no colon and is passed over here.
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // "Content-Type: text/html" is stored as "content-type" and "text/html". A repeated header gets
  // an entry for each line, in the order received.
  t->response.headers.emplace_back(lower_ascii(line.substr(0, colon)), std::string(value));
  return n;
}

// One client's shared connection, DNS and TLS-session cache and its locks.
struct Pool {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, so a DNS lookup does not wait for work on the
  // connection cache.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // The requested access mode is ignored: readers exclude each other as well. The remainder
    // keeps the index inside the array.
    static_cast<Pool*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

// Until `release` the unique_ptr owns the pool, so a failed `curl_share_init` leaves nothing
// behind.
void* open_pool() {
  if (!start_result().empty()) return nullptr;
  auto pool = std::make_unique<Pool>();
  pool->share = curl_share_init();
  if (!pool->share) return nullptr;
  curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &Pool::lock);
  curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
  // libcurl keeps this address and gives it to `lock` and `unlock`, so the pool must stay where it
  // is until the share is cleaned up.
  curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Ownership goes to the caller, who gives it back through `close_pool`.
  return pool.release();
}

// Null is accepted. No `perform` may still be running on the pool, because its transfer uses the
// share and the locks.
void close_pool(void* pool) {
  auto* p = static_cast<Pool*>(pool);
  if (!p) return;
  // Before the delete, since libcurl still calls the lock functions while it cleans up the share.
  curl_share_cleanup(p->share);
  delete p;
}

std::optional<UrlParts> split_url(std::string_view url) {
  if (!start_result().empty()) return std::nullopt;
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  // A string_view need not end in NUL, which libcurl requires, hence the copy.
  std::string text(url);
  std::optional<UrlParts> out;
  if (curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    UrlParts parts;
    char* part = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      parts.scheme = part;
      curl_free(part);
    }
    part = nullptr;
    // An empty host is reported as no host at all.
    if (curl_url_get(h, CURLUPART_HOST, &part, 0) == CURLUE_OK && part && *part) {
      parts.host = std::string(part);
    }
    // Outside the branch because an empty host is still an allocated string; `curl_free` accepts
    // null.
    curl_free(part);
    part = nullptr;
    if (curl_url_get(h, CURLUPART_PATH, &part, 0) == CURLUE_OK) {
      parts.path = part;
      curl_free(part);
    }
    out = std::move(parts);
  }
  curl_url_cleanup(h);
  return out;
}

// The proxy for `url` from the environment, and the hosts that bypass it.
struct ProxyChoice {
  std::string proxy;     // empty: none
  std::string no_proxy;  // NO_PROXY list, empty: none
};

// `scheme` must be in lower case. The variable for the scheme comes before all_proxy, and the
// lower-case spelling before the upper-case one: for "https", a filled HTTPS_PROXY beats
// all_proxy, but an empty one falls through to it. Any other scheme looks at all_proxy alone.
ProxyChoice proxy_from_environment(const std::string& scheme) {
  ProxyChoice c;
  const char* p = nullptr;
  if (scheme == "https") {
    p = env_first({"https_proxy", "HTTPS_PROXY"});
  } else if (scheme == "http") {
    p = env_first({"http_proxy", "HTTP_PROXY"});
  }
  if (!p) p = env_first({"all_proxy", "ALL_PROXY"});
  if (p) c.proxy = p;
  if (const char* n = env_first({"no_proxy", "NO_PROXY"})) c.no_proxy = n;
  return c;
}

// Runs one request on a fresh easy handle and blocks until it ends. `pool` must be a live pool
// from `open_pool`; its share is read without a null check.
HttpResult perform(void* pool, const HttpClientConfig& config, const HttpRequest& request, const std::string& method) {
  auto* share = static_cast<Pool*>(pool)->share;
  Transfer t;
  t.request = &request;
  t.body_limit = request.max_body_bytes;
  // The default limit protects the body collected in memory. A body streamed to `on_body` has no
  // limit unless the request sets one.
  if (!t.body_limit && !request.on_body) t.body_limit = kDefaultMaxBodyBytes;
  CURL* easy = curl_easy_init();
  if (!easy) return std::unexpected(HttpError{HttpErrorKind::Other, "failed to create an HTTP transfer"});
  t.easy = easy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    // libcurl copies the text, so `line` may go out of scope.
    headers = curl_slist_append(headers, line.c_str());
  }

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  const char* protocols = config.https_only ? "https" : "http,https";
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects obey the same list, so with `https_only` a redirect to an http address fails.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  if (request.accept_compressed) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  // Certificates are verified against the system's trust store (libcurl's default bundle).
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, config.verify_tls ? 1L : 0L);
  // 2 makes libcurl match the certificate's name with the host; the option above checks the
  // certificate chain.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, config.verify_tls ? 2L : 0L);
  if (!config.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, config.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (request.cancelled) {
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    // Progress calls are off by default; without this line `on_progress` would not run.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }
  // Covers the whole transfer, redirects included, unlike the two limits below.
  if (config.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(config.timeout->count()));
  if (config.read_timeout) {
    // libcurl's low-speed rule: fewer than 1 byte per second for that many seconds fails the
    // transfer, whether it waits for the head or for more of the body.
    const auto ms = config.read_timeout->count();
    // Rounded up to whole seconds, with 1 as the least: 1000 ms gives 1, 1001 ms gives 2 and 0 ms
    // gives 1. A value of 0 would switch the rule off.
    const long seconds = ms <= 1000 ? 1L : static_cast<long>((ms + 999) / 1000);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, seconds);
  }
  if (config.connect_timeout) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout->count()));
  }

  // Proxies are chosen here so that both spellings of the variables count; an empty proxy
  // tells libcurl to use none (and not to look at the environment itself).
  ProxyChoice proxy;
  if (!config.no_proxy) {
    auto parts = split_url(request.url);
    // If the address cannot be split, the empty scheme leaves all_proxy as the one candidate, and
    // `curl_easy_perform` reports the bad address.
    proxy = proxy_from_environment(parts ? lower_ascii(parts->scheme) : std::string());
  }
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str());
  if (!proxy.no_proxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.no_proxy.c_str());

  switch (request.method.kind()) {
    case HttpMethod::Get:
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::Head:
      // Also tells libcurl not to wait for the body that a HEAD answer's Content-Length may
      // announce.
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      break;
    default:
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      break;
  }
  // POST, PUT and PATCH take this path even with an empty body, so that a length of 0 is sent.
  if (!request.body.empty() || request.method.kind() == HttpMethod::Post ||
      request.method.kind() == HttpMethod::Put || request.method.kind() == HttpMethod::Patch) {
    // The explicit size lets the body contain NUL bytes. libcurl does not copy the data; `request`
    // outlives this blocking call, so the pointer stays valid.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    // POSTFIELDS turns the request into a POST; keep the caller's method.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // The callbacks above run inside this call, on the calling thread.
  CURLcode rc = curl_easy_perform(easy);
  // A response without a body still shows its head to the caller.
  if (rc == CURLE_OK && !deliver_head(t)) rc = CURLE_WRITE_ERROR;
  HttpResult result;
  // An HTTP status such as 404 is a result too, not an error; the caller judges the status.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.response.status);
    result = std::move(t.response);
  } else {
    HttpError err;
    // The flags come before the code: a stop in `on_write` reaches us as CURLE_WRITE_ERROR, which
    // `classify` would call Other.
    err.kind = t.too_large                 ? HttpErrorKind::TooLarge
               : t.aborted || t.cancelled ? HttpErrorKind::Aborted
                                          : classify(rc);
    if (t.too_large) {
      err.message = "response body larger than " + std::to_string(*t.body_limit) + " bytes";
    } else if (t.aborted) {
      err.message = "aborted by caller";
    } else if (t.cancelled) {
      err.message = "cancelled";
    } else {
      err.message = curl_easy_strerror(rc);
      // libcurl does not always fill the buffer, so its detail is added only when there is some.
      if (errbuf[0]) err.message += std::string(": ") + errbuf;
    }
    result = std::unexpected(std::move(err));
  }
  // libcurl used the list by pointer, so it could not be freed before the transfer ended.
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return result;
}

// The first call in a process is also what starts libcurl, unless a pool or an address came first.
std::string start_error() { return start_result(); }

constexpr Api kApi{
    .abi_version = kAbiVersion,
    .start_error = &start_error,
    .open_pool = &open_pool,
    .close_pool = &close_pool,
    .perform = &perform,
    .split_url = &split_url,
};

}  // namespace
}  // namespace kz::net::http_module

// The module's one entry: the table, when the host was built with the same boundary.
extern "C" __attribute__((visibility("default"))) const kz::net::http_module::Api* kz_http_module_open(int abi_version) {
  // Checked before the host gets the table, since a different layout would make it call the wrong
  // pointers.
  if (abi_version != kz::net::http_module::kAbiVersion) return nullptr;
  return &kz::net::http_module::kApi;
}
