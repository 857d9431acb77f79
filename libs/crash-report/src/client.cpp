#include "crash-report/client.hpp"

#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"

namespace kz::crash_report {

namespace {

constexpr const char* kTarget = "kelmo_zib_lib::crash_report";
constexpr const char* kClientName = "kelmozib-crash-report/1.0.0";

std::string iso_time(uint64_t ms) {
  const int64_t secs = static_cast<int64_t>(ms / 1000);
  int64_t z = secs / 86400 + 719468;
  const int64_t rem = secs % 86400;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, rem / 3600, (rem / 60) % 60, rem % 60,
                     ms % 1000);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

net::HttpClient default_http() {
  net::HttpClientConfig config;
  config.timeout = std::chrono::seconds(30);
  config.connect_timeout = std::chrono::seconds(10);
  if (const char* v = std::getenv("SSL_VERIFY"); v && std::string_view(v) == "false") {
    KZ_WARN(kTarget, "SSL_VERIFY=false: crash reports accept any server certificate");
    config.verify_tls = false;
  }
  return net::build_http_client(config);
}

void redact_value(Json& value) {
  if (value.is_string()) {
    value = redact_path_text(value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& v : value) redact_value(v);
  }
}

void redact_member(Json& object, const char* key) {
  if (!object.is_object()) return;
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) *it = redact_path_text(it->get_ref<const std::string&>());
}

}  // namespace

std::expected<Dsn, std::string> parse_dsn(std::string_view text) {
  const auto invalid = std::unexpected(std::string("invalid value for DSN"));
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return invalid;
  Dsn dsn;
  dsn.scheme = std::string(text.substr(0, scheme_end));
  if (dsn.scheme != "http" && dsn.scheme != "https") return invalid;
  std::string_view rest = text.substr(scheme_end + 3);
  const size_t at = rest.find('@');
  if (at == std::string_view::npos) return invalid;
  std::string_view user = rest.substr(0, at);
  if (auto colon = user.find(':'); colon != std::string_view::npos) user = user.substr(0, colon);
  if (user.empty()) return invalid;
  dsn.public_key = std::string(user);
  rest = rest.substr(at + 1);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return invalid;
  dsn.host = std::string(rest.substr(0, slash));
  if (dsn.host.find_first_of(" ?#@") != std::string::npos) return invalid;
  if (auto colon = dsn.host.rfind(':'); colon != std::string::npos && dsn.host.front() != '[') {
    if (!all_digits(std::string_view(dsn.host).substr(colon + 1))) return invalid;
  }
  std::string_view path = rest.substr(slash);  // "/.../project"
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t last = path.rfind('/');
  dsn.project_id = std::string(path.substr(last + 1));
  dsn.path = std::string(path.substr(0, last));
  if (dsn.project_id.empty() || dsn.project_id.find_first_of("?#") != std::string::npos) return invalid;
  return dsn;
}

std::string envelope_url(const Dsn& dsn) {
  return dsn.scheme + "://" + dsn.host + dsn.path + "/api/" + dsn.project_id + "/envelope/";
}

std::string auth_header(const Dsn& dsn, std::string_view client_name) {
  return fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client={}", dsn.public_key, client_name);
}

std::string environment_from_env() {
  const char* v = std::getenv("SENTRY_ENVIRONMENT");
  return v && *v ? std::string(v) : std::string("production");
}

std::string redact_path_text(std::string_view text) {
  bool path_like = text.starts_with("/") || text.find("/Users/") != std::string_view::npos ||
                   text.find('\\') != std::string_view::npos || text.find("file://") != std::string_view::npos;
  for (size_t i = 0; !path_like && i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && text[i + 1] == ':') path_like = true;
  }
  return path_like ? std::string("[redacted]") : std::string(text);
}

std::optional<Json> scrub_crash_event(Json event, bool crash_consent) {
  if (!crash_consent || !event.is_object()) return std::nullopt;
  event.erase("user");
  event.erase("request");
  event.erase("server_name");
  if (!event["tags"].is_object()) event["tags"] = Json::object();
  event["tags"]["app_layer"] = "desktop";
  if (auto it = event.find("message"); it != event.end()) {
    if (it->is_string()) {
      *it = redact_path_text(it->get_ref<const std::string&>());
    } else if (it->is_object()) {
      redact_member(*it, "message");
      redact_member(*it, "formatted");
    }
  }
  if (auto it = event.find("logentry"); it != event.end() && it->is_object()) {
    redact_member(*it, "message");
    if (auto params = it->find("params"); params != it->end()) redact_value(*params);
  }
  if (auto it = event.find("breadcrumbs"); it != event.end()) {
    Json* list = it->is_object() && it->contains("values") ? &(*it)["values"] : &*it;
    if (list->is_array()) {
      for (auto& crumb : *list) {
        redact_member(crumb, "message");
        if (crumb.is_object() && crumb.contains("data")) redact_value(crumb["data"]);
      }
    }
  }
  if (auto it = event.find("exception"); it != event.end()) {
    Json* list = it->is_object() && it->contains("values") ? &(*it)["values"] : &*it;
    if (list->is_array()) {
      for (auto& ex : *list) redact_member(ex, "value");
    }
  }
  if (auto it = event.find("extra"); it != event.end() && it->is_object()) {
    for (auto& v : *it) redact_value(v);
  }
  return event;
}

CrashClient::CrashClient(ClientOptions options)
    : options_(std::move(options)), http_(options_.http ? *options_.http : default_http()) {}

CrashClient::~CrashClient() = default;

std::string CrashClient::build_envelope(const Json& event, const std::vector<Attachment>& attachments) const {
  Json header = Json::object();
  header["event_id"] = event.value("event_id", "");
  header["dsn"] = options_.dsn.scheme + "://" + options_.dsn.public_key + "@" + options_.dsn.host +
                  options_.dsn.path + "/" + options_.dsn.project_id;
  header["sent_at"] = iso_time(options_.now_ms ? options_.now_ms() : util::now_ms());
  const std::string payload = event.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out = header.dump() + "\n";
  Json item = Json::object();
  item["type"] = "event";
  item["length"] = payload.size();
  item["content_type"] = "application/json";
  out += item.dump() + "\n" + payload + "\n";
  for (const auto& a : attachments) {
    Json h = Json::object();
    h["type"] = "attachment";
    h["length"] = a.bytes.size();
    h["filename"] = a.filename;
    h["content_type"] = a.content_type;
    h["attachment_type"] = a.attachment_type;
    out += h.dump() + "\n";
    out += a.bytes;
    out += "\n";
  }
  return out;
}

bool CrashClient::send(std::string body) {
  net::HttpRequest request;
  request.method = net::HttpMethod::Post;
  request.url = envelope_url(options_.dsn);
  request.headers = {{"Content-Type", "application/x-sentry-envelope"},
                     {"X-Sentry-Auth", auth_header(options_.dsn, kClientName)},
                     {"Expect", ""}};
  request.body = std::move(body);
  auto response = http_.send(request);
  if (!response) {
    KZ_DEBUG(kTarget, "crash report not delivered: {}", response.error().message);
    return false;
  }
  if (response->status < 200 || response->status > 299) {
    KZ_DEBUG(kTarget, "crash report rejected with status {}", response->status);
    return false;
  }
  return true;
}

bool CrashClient::capture_event(Json event, const std::vector<Attachment>& attachments) {
  if (!event.is_object()) return false;
  const uint64_t now = options_.now_ms ? options_.now_ms() : util::now_ms();
  if (!event.contains("event_id")) event["event_id"] = util::new_uuid_simple();
  if (!event.contains("timestamp")) event["timestamp"] = static_cast<double>(now) / 1000.0;
  event["platform"] = "native";
  event["release"] = options_.release;
  event["environment"] = options_.environment;
  {
    std::lock_guard lock(mutex_);
    if (!breadcrumbs_.empty() && !event.contains("breadcrumbs")) {
      Json values = Json::array();
      for (const auto& b : breadcrumbs_) values.push_back(b);
      event["breadcrumbs"] = {{"values", values}};
    }
    for (const auto& [k, v] : tags_) {
      if (!event["tags"].is_object()) event["tags"] = Json::object();
      if (!event["tags"].contains(k)) event["tags"][k] = v;
    }
    for (const auto& [k, v] : extra_) {
      if (!event["extra"].is_object()) event["extra"] = Json::object();
      if (!event["extra"].contains(k)) event["extra"][k] = v;
    }
    ++session_errors_;
  }
  std::optional<Json> ready = options_.before_send ? options_.before_send(std::move(event)) : std::optional<Json>(event);
  if (!ready) return false;
  return send(build_envelope(*ready, attachments));
}

bool CrashClient::capture_message(std::string_view message, std::string_view level) {
  Json event = Json::object();
  event["message"] = std::string(message);
  event["level"] = std::string(level);
  return capture_event(std::move(event));
}

void CrashClient::add_breadcrumb(Json breadcrumb) {
  if (!breadcrumb.is_object()) return;
  if (!breadcrumb.contains("timestamp")) {
    breadcrumb["timestamp"] = static_cast<double>(options_.now_ms ? options_.now_ms() : util::now_ms()) / 1000.0;
  }
  std::lock_guard lock(mutex_);
  breadcrumbs_.push_back(std::move(breadcrumb));
  while (breadcrumbs_.size() > kMaxBreadcrumbs) breadcrumbs_.pop_front();
}

namespace {
void set_pair(std::vector<std::pair<std::string, std::string>>& list, std::string_view key,
              std::optional<std::string> value) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == key; });
  if (!value) {
    if (it != list.end()) list.erase(it);
  } else if (it != list.end()) {
    it->second = std::move(*value);
  } else {
    list.emplace_back(std::string(key), std::move(*value));
  }
}
}  // namespace

void CrashClient::set_tag(std::string_view key, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  set_pair(tags_, key, std::move(value));
}

void CrashClient::set_extra(std::string_view key, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  set_pair(extra_, key, std::move(value));
}

bool CrashClient::allowed_by_hook() {
  if (!options_.before_send) return true;
  return options_.before_send(Json::object()).has_value();
}

void CrashClient::start_session() {
  {
    std::lock_guard lock(mutex_);
    session_id_ = util::new_uuid();
    session_started_ms_ = options_.now_ms ? options_.now_ms() : util::now_ms();
    session_errors_ = 0;
  }
}

void CrashClient::end_session(std::string_view status) {
  std::string sid;
  uint64_t started = 0;
  uint32_t errors = 0;
  {
    std::lock_guard lock(mutex_);
    if (session_id_.empty()) return;
    sid = std::exchange(session_id_, std::string());
    started = session_started_ms_;
    errors = session_errors_;
  }
  // Session updates leave the machine under the same consent as events.
  if (!allowed_by_hook()) return;
  const uint64_t now = options_.now_ms ? options_.now_ms() : util::now_ms();
  Json session = Json::object();
  session["sid"] = sid;
  session["init"] = true;
  session["started"] = iso_time(started);
  session["timestamp"] = iso_time(now);
  session["status"] = std::string(status);
  session["errors"] = errors;
  session["duration"] = static_cast<double>(now - std::min(now, started)) / 1000.0;
  session["attrs"] = {{"release", options_.release}, {"environment", options_.environment}};
  const std::string payload = session.dump();
  Json header = Json::object();
  header["sent_at"] = iso_time(now);
  Json item = Json::object();
  item["type"] = "session";
  item["length"] = payload.size();
  send(header.dump() + "\n" + item.dump() + "\n" + payload + "\n");
}

}  // namespace kz::crash_report
