/*
 * Keeps the process's one crash-report client and feeds it events, tags and breadcrumbs.
 * `start_crash_reporting` builds it from a DSN and puts it in a slot guarded by a mutex; later
 * calls fetch a shared copy through `crash_client` and report nothing while the slot is empty, so
 * the start has to come first. The body of the reporter child works without that slot and builds
 * its options from the configuration.
 */
#include "monitoring/crash.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app_state/app_config.hpp"
#include "crash-report/client.hpp"
#include "crash-report/dump_reporter.hpp"
#include "monitoring/consent.hpp"
#include "observability/log.hpp"
#include "util-common/text.hpp"

namespace kz::monitoring {

namespace {

constexpr const char* kTarget = "kelmo_zib_lib::crash_report";

std::mutex& client_mutex() {
  static std::mutex m;
  return m;
}
// Hold `client_mutex()` while touching the slot. It is not destroyed at exit, so a thread still
// running then does not meet a dead object.
std::shared_ptr<crash_report::CrashClient>& client_slot() {
  static auto* slot = new std::shared_ptr<crash_report::CrashClient>();  // kept for the process
  return *slot;
}

}  // namespace

// The client and the reporter child both use this name, so their reports carry the same release.
const std::string& crash_release_name() {
  static const std::string name = std::string(app::kProductName) + "@" + std::string(app::app_version());
  return name;
}

std::expected<std::shared_ptr<crash_report::CrashClient>, std::string> start_crash_reporting(
    const std::optional<std::string>& dsn) {
  // Reporting switched off is a success that holds null, so callers must test the pointer as well
  // as the result.
  if (!dsn || util::is_blank(*dsn)) return nullptr;
  auto parsed = crash_report::parse_dsn(util::trim(*dsn));
  if (!parsed) return std::unexpected(parsed.error());
  crash_report::ClientOptions options;
  options.dsn = *parsed;
  options.release = crash_release_name();
  options.environment = crash_report::environment_from_env();
  // Consent is read when the hook runs, not when it is created, so a changed choice applies
  // without a new client.
  options.before_send = [](crash_report::Json event) {
    return crash_report::scrub_crash_event(std::move(event), crash_consent());
  };
  auto client = std::make_shared<crash_report::CrashClient>(std::move(options));
  // The session starts before the client is put in the slot, so other threads do not get a client
  // without one.
  client->start_session();
  std::lock_guard lock(client_mutex());
  client_slot() = client;
  return client;
}

void start_crash_dump_reporter(const std::filesystem::path& crashes_dir) {
  // Without a client the old dumps are not pruned either.
  if (!crash_client()) return;
  crash_report::prune_stale_dumps(crashes_dir);
  char exe[4096] = {0};
  // `readlink` adds no terminating zero; the zeroed buffer and the byte held back supply it.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    KZ_WARN(kTarget, "crash-dump reporter not started: the executable's path is unknown");
    return;
  }
  // Passes the address of the flag, not its value, so a later change of consent is visible through
  // it; the flag lives as long as the process.
  if (auto started = crash_report::start_crash_reporter(exe, crash_consent_flag()); !started) {
    KZ_WARN(kTarget, "crash-dump reporter not started: {}", started.error());
  }
}

// Status 1 means that the DSN is absent, blank or does not parse; otherwise the status is the
// server's.
int run_crash_reporter_child(int fd, const std::filesystem::path& crashes_dir) {
  const auto& dsn = app::load_monitoring_config().sentry_dsn;
  if (!dsn || util::is_blank(*dsn)) return 1;
  auto parsed = crash_report::parse_dsn(util::trim(*dsn));
  if (!parsed) return 1;
  crash_report::ClientOptions options;
  options.dsn = *parsed;
  options.release = crash_release_name();
  options.environment = crash_report::environment_from_env();
  return crash_report::run_crash_reporter_server(fd, std::move(options), crashes_dir);
}

// Answers a shared copy, so a caller can finish its work even when `stop_crash_reporting` empties
// the slot meanwhile.
std::shared_ptr<crash_report::CrashClient> crash_client() {
  std::lock_guard lock(client_mutex());
  return client_slot();
}

void stop_crash_reporting() {
  std::shared_ptr<crash_report::CrashClient> client;
  {
    std::lock_guard lock(client_mutex());
    // Emptying the slot first makes later callers get null, and a second stop does nothing. The
    // session then ends outside the lock, so those callers do not wait for it.
    client = std::move(client_slot());
  }
  if (client) client->end_session("exited");
}

void set_crash_scope_context(const std::optional<obs::SpanContext>& context) {
  auto client = crash_client();
  if (!client) return;
  // Without a context all three values are absent, so the ids of a finished span do not stay on
  // later events.
  const std::pair<const char*, std::optional<std::string>> values[] = {
      {"trace_id", context ? std::optional<std::string>(context->trace_id) : std::nullopt},
      {"span_id", context ? std::optional<std::string>(context->span_id) : std::nullopt},
      {"function", context ? std::optional<std::string>(std::string(context->function)) : std::nullopt},
  };
  for (const auto& [key, value] : values) {
    client->set_tag(key, value);
    client->set_extra(key, value);
  }
}

std::string current_thread_name() {
  // Linux limits a thread name to 16 bytes with its zero, so the buffer is large enough for the
  // call.
  char name[64] = {0};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "unnamed";
  return name;
}

void crash_panic_hook(std::string_view location, std::string_view payload) {
  const std::string loc = location.empty() ? std::string("unknown") : std::string(location);
  const std::string thread = current_thread_name();
  KZ_EVENT(obs::Level::Error, kTarget, {"message", "panicked; payload in private.log"}, {"event", "panic"},
           {"location", loc}, {"thread", thread});
  KZ_EVENT(obs::Level::Error, "private::sensitive", {"message", "panicked"}, {"event", "panic"}, {"location", loc},
           {"thread", thread}, {"payload", payload});
  if (auto client = crash_client()) {
    // The event names the thread alone; the location stays in the log lines.
    crash_report::Json event = crash_report::Json::object();
    event["level"] = "fatal";
    event["message"] = "panicked";
    event["tags"] = {{"thread", thread}};
    client->capture_event(std::move(event));
  }
}

}  // namespace kz::monitoring

namespace kz::monitoring {

std::expected<std::string, std::string> crash_bridge_breadcrumb(std::string_view args_json) {
  auto args = crash_report::Json::parse(args_json, nullptr, false);
  // The arguments are checked before the client, so a malformed call is an error even when
  // reporting is off.
  if (args.is_discarded() || !args.is_object() || !args.contains("breadcrumb") || !args["breadcrumb"].is_object()) {
    return std::unexpected(std::string("missing object argument breadcrumb"));
  }
  if (auto client = crash_client()) client->add_breadcrumb(std::move(args["breadcrumb"]));
  return std::string("null");
}

std::expected<std::string, std::string> crash_bridge_envelope(std::string_view args_json) {
  auto args = crash_report::Json::parse(args_json, nullptr, false);
  if (args.is_discarded() || !args.is_object() || !args.contains("envelope") || !args["envelope"].is_string()) {
    return std::unexpected(std::string("missing string argument envelope"));
  }
  auto client = crash_client();
  if (!client) return std::string("null");
  const std::string& text = args["envelope"].get_ref<const std::string&>();
  // Header line, then (item header, payload) pairs; a payload's length is given or ends at "\n".
  size_t pos = text.find('\n');
  // At each turn `pos` is the newline before the next item header. With a first line {} and the
  // item {"type":"event","length":2} followed by {} and a newline, it goes from 2 to 33, the final
  // newline, and the loop ends.
  while (pos != std::string::npos && pos + 1 < text.size()) {
    const size_t header_end = text.find('\n', pos + 1);
    // A header without a newline has no payload. This and the other breaks end the walk quietly:
    // items already captured stay captured and the answer is still "null".
    if (header_end == std::string::npos) break;
    auto item = crash_report::Json::parse(text.substr(pos + 1, header_end - pos - 1), nullptr, false);
    if (item.is_discarded() || !item.is_object()) break;
    size_t length = 0;
    // A given length lets a payload contain newlines; without one it ends before the next newline
    // or at the end of the text.
    if (item.contains("length") && item["length"].is_number_unsigned()) {
      length = item["length"].get<size_t>();
    } else {
      const size_t end = text.find('\n', header_end + 1);
      length = (end == std::string::npos ? text.size() : end) - header_end - 1;
    }
    if (header_end + 1 + length > text.size()) break;
    const std::string payload = text.substr(header_end + 1, length);
    if (item.value("type", "") == "event") {
      auto event = crash_report::Json::parse(payload, nullptr, false);
      // A payload that does not parse is not an object either, so it is passed over and the next
      // item is still read.
      if (event.is_object()) client->capture_event(std::move(event));
    }
    pos = header_end + 1 + length;
    // Anything but a newline after the payload means the length did not fit, and the start of the
    // next header is unknown.
    if (pos < text.size() && text[pos] != '\n') break;
  }
  return std::string("null");
}

}  // namespace kz::monitoring
