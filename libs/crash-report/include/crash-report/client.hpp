// A client of the Sentry protocol: events and session updates are sent as envelopes to the
// project's envelope endpoint through the shared HTTP client. Every event passes the
// before-send hook first, which may change it or drop it.
//
//   auto dsn = parse_dsn(text);                       // "invalid value for DSN" when malformed
//   CrashClient client({*dsn, "KelmoZib@1.3.0", environment_from_env(), scrub});
//   client.capture_message("something went wrong");
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net-support/http_client.hpp"

namespace kz::crash_report {

using Json = nlohmann::json;

struct Dsn {
  std::string scheme;      // "http" or "https"
  std::string public_key;
  std::string host;        // with the port when one is given
  std::string path;        // "" or "/prefix"
  std::string project_id;
  bool operator==(const Dsn&) const = default;
};

// "{scheme}://{key}[:{secret}]@{host}[:{port}]/{path/}{project}"; the error is always
// "invalid value for DSN" (the text itself is never repeated: it holds a key).
std::expected<Dsn, std::string> parse_dsn(std::string_view text);
// "{scheme}://{host}{path}/api/{project}/envelope/".
std::string envelope_url(const Dsn& dsn);
// The "X-Sentry-Auth" header value.
std::string auth_header(const Dsn& dsn, std::string_view client_name);

// "SENTRY_ENVIRONMENT", or "production".
std::string environment_from_env();

inline constexpr size_t kMaxBreadcrumbs = 100;

struct ClientOptions {
  Dsn dsn;
  std::string release;
  std::string environment = "production";
  // Answers the event to send, or none to drop it.
  std::function<std::optional<Json>(Json)> before_send;
  // Default: a client built from the environment ("SSL_VERIFY"=false accepts any certificate).
  std::optional<net::HttpClient> http;
  std::function<uint64_t()> now_ms;  // default: the wall clock
};

// One item of an envelope besides the event: an attachment.
struct Attachment {
  std::string filename;
  std::string content_type = "application/octet-stream";
  std::string attachment_type = "event.attachment";  // "event.minidump" for crash dumps
  std::string bytes;
};

class CrashClient {
 public:
  explicit CrashClient(ClientOptions options);
  ~CrashClient();
  CrashClient(const CrashClient&) = delete;
  CrashClient& operator=(const CrashClient&) = delete;

  // Fills the event's id, time stamp, platform, release, environment, breadcrumbs and scope,
  // passes it to the before-send hook and sends what it answers. Answers whether it was sent.
  bool capture_event(Json event, const std::vector<Attachment>& attachments = {});
  bool capture_message(std::string_view message, std::string_view level = "error");

  // Keeps the newest 100.
  void add_breadcrumb(Json breadcrumb);
  // Scope tags and extra values; an absent value removes the key.
  void set_tag(std::string_view key, std::optional<std::string> value);
  void set_extra(std::string_view key, std::optional<std::string> value);

  // Session updates ("init" at start, "exited" or "crashed" at the end); sent only when the
  // before-send hook would let an event through (consent).
  void start_session();
  void end_session(std::string_view status = "exited");

  const ClientOptions& options() const { return options_; }

  // The envelope text of an event (for tests and the crash-dump reporter).
  std::string build_envelope(const Json& event, const std::vector<Attachment>& attachments) const;

 private:
  bool send(std::string body);
  bool allowed_by_hook();

  ClientOptions options_;
  net::HttpClient http_;
  mutable std::mutex mutex_;
  std::deque<Json> breadcrumbs_;
  std::vector<std::pair<std::string, std::string>> tags_;
  std::vector<std::pair<std::string, std::string>> extra_;
  std::string session_id_;
  uint64_t session_started_ms_ = 0;
  uint32_t session_errors_ = 0;
};

// ---- the system's own plug-ins ----

// "[redacted]" for a path-like text (starts with "/", holds "/Users/", a backslash, "file://",
// or an ASCII letter directly followed by ":"), else the text unchanged.
std::string redact_path_text(std::string_view text);

// The before-send scrubber: none without crash consent; otherwise the event without user,
// request and server name, tagged "app_layer" = "desktop", with path-like texts redacted in
// its message, log entry, breadcrumbs, exception values and extra data.
std::optional<Json> scrub_crash_event(Json event, bool crash_consent);

}  // namespace kz::crash_report
