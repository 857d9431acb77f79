/*
 * Queues analytics events in memory and posts them as JSON arrays to one endpoint. A tracked event
 * gets its time and session at once and goes into a bounded queue; an event awaiting consent keeps
 * only its name and time until the user's choice queues or drops it. Flushing takes batches off
 * the front of the queue and sends them without holding a lock, so tracking can go on meanwhile.
 * Session data and queued data have separate mutexes, and no path holds both at once.
 */
#include "aptabase-sink/aptabase_sink.hpp"

#include <array>
#include <deque>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "observability/log.hpp"
#include "observability/span.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"

namespace kz::aptabase {

namespace {

using Json = nlohmann::ordered_json;
constexpr const char* kTarget = "telemetry::aptabase";

// The service's managed hosts and the local development server.
constexpr const char* kManagedEuBase = "https://eu.aptabase.com";
constexpr const char* kManagedUsBase = "https://us.aptabase.com";
constexpr const char* kLocalDevBase = "http://localhost:3000";
constexpr const char* kIngestPath = "/api/v0/events";

struct QueuedEvent {
  std::string timestamp;
  std::string session_id;
  std::string name;
  std::optional<std::string> props_json;
};

// Carries the raw time instead of a finished stamp, because the session is chosen only when
// consent releases the event.
struct HeldEvent {
  std::string name;
  uint64_t at_ms = 0;
};

// Keys appear in the request in the order they are assigned here, since the JSON type keeps
// insertion order.
Json system_props_json(const SystemProps& p) {
  Json o = Json::object();
  o["isDebug"] = false;
  o["osName"] = p.os_name;
  o["osVersion"] = p.os_version;
  o["locale"] = p.locale;
  o["engineName"] = p.engine_name;
  o["engineVersion"] = p.engine_version;
  o["appVersion"] = p.app_version;
  o["sdkVersion"] = kSdkVersion;
  return o;
}

// The civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day zero to 0000-03-01, so a leap day falls at the end of its counted year. For
  // 2000-02-29, z = 11016 becomes 730484, which gives era 4 and doe 146096, then yoe 399 and doy
  // 365.
  z += 719468;
  // An era is 400 years, or 146097 days. The adjustment for negative z makes the division round
  // down instead of toward zero.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0. With doy 365, mp is 11, d is 365 - 337 + 1 = 29 and m is 2.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, so 1999 becomes
  // 2000 in the example.
  if (m <= 2) ++y;
}

}  // namespace

AnalyticsMode resolve_analytics_mode(const std::optional<std::string>& app_key,
                                     const std::optional<std::string>& self_hosted_base) {
  if (!app_key) return {"disabled", std::nullopt};
  const std::string& key = *app_key;
  const size_t first = key.find('-');
  if (first == std::string::npos) return {"disabled", std::nullopt};
  const size_t second = key.find('-', first + 1);
  // Without a second hyphen the region is the whole rest of the key, so "A-EU" also selects "EU".
  const std::string region = key.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  auto with = [](std::string name, std::optional<std::string> base) {
    AnalyticsMode mode{std::move(name), std::nullopt};
    // The path is appended to the base as it stands; a base ending in a slash gives a double
    // slash.
    if (base) mode.endpoint = *base + kIngestPath;
    return mode;
  };
  if (region == "SH") return with("self_hosted", self_hosted_base);
  if (region == "EU") return with("managed_eu", std::string(kManagedEuBase));
  if (region == "US") return with("managed_us", std::string(kManagedUsBase));
  if (region == "DEV") return with("local_dev", std::string(kLocalDevBase));
  return {"disabled", std::nullopt};
}

// For 1700000000045 this gives 19675 days and 80000 seconds left over, hence 22:13:20.045.
std::string event_timestamp(uint64_t unix_ms) {
  const int64_t secs = static_cast<int64_t>(unix_ms / 1000);
  const int64_t days = secs / 86400;
  const int64_t rem = secs % 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, rem / 3600, (rem / 60) % 60, rem % 60,
                     unix_ms % 1000);
}

std::string new_session_id(uint64_t unix_ms) {
  std::array<uint8_t, 8> bytes{};
  util::random_bytes(bytes);
  uint64_t r = 0;
  for (uint8_t b : bytes) r = (r << 8) | b;
  // Multiplying by 10^8 frees eight digits for the random part and keeps its leading zeros: second
  // 1700000000 with remainder 42 gives 170000000000000042.
  return std::to_string((unix_ms / 1000) * 100000000ull + r % 100000000ull);
}

struct AptabaseSink::State {
  // Must stay declared before `system` and `client`, whose initialisers read it; members are
  // initialised in declaration order.
  SinkOptions options;
  Json system;
  net::HttpClient client;

  mutable std::mutex session_mutex;
  std::string session_id;
  uint64_t last_activity_ms = 0;

  mutable std::mutex queue_mutex;
  std::deque<QueuedEvent> queue;
  std::vector<HeldEvent> held;

  explicit State(SinkOptions o)
      : options(std::move(o)), system(system_props_json(options.system)), client(make_client(options)) {}

  static net::HttpClient make_client(const SinkOptions& o) {
    if (o.client) return *o.client;
    net::ensure_shared_http_client();
    return net::shared_http_client();
  }

  uint64_t now() const { return options.now_ms ? options.now_ms() : util::now_ms(); }

  // The session of an event tracked at `at_ms`: a new one after more than four hours of quiet.
  std::string session_for(uint64_t at_ms) {
    std::lock_guard lock(session_mutex);
    // A clock that went backwards counts as no quiet time, which avoids unsigned wrap-around and a
    // needless new session.
    const uint64_t elapsed = at_ms > last_activity_ms ? at_ms - last_activity_ms : 0;
    if (elapsed > kSessionTimeoutMs) session_id = new_session_id(at_ms);
    // Never moves back, so a held event with an older time cannot make the next event look long
    // delayed.
    last_activity_ms = std::max(last_activity_ms, at_ms);
    return session_id;
  }

  void push(QueuedEvent event) {
    std::lock_guard lock(queue_mutex);
    while (queue.size() >= kQueueLimit) queue.pop_front();
    queue.push_back(std::move(event));
  }
};

AptabaseSink::AptabaseSink(SinkOptions options) : state_(std::make_shared<State>(std::move(options))) {
  // Without this start value the first event would be measured from time 0 and replace the initial
  // session at once.
  state_->last_activity_ms = state_->now();
  state_->session_id = new_session_id(state_->last_activity_ms);
}

AptabaseSink::~AptabaseSink() = default;

void AptabaseSink::track_event(std::string_view name, std::optional<std::string> props_json) {
  // One clock reading serves both the timestamp and the session decision.
  const uint64_t at = state_->now();
  QueuedEvent event{event_timestamp(at), state_->session_for(at), std::string(name), std::move(props_json)};
  state_->push(std::move(event));
}

void AptabaseSink::hold_until_consent(std::string_view name) {
  const uint64_t at = state_->now();
  std::lock_guard lock(state_->queue_mutex);
  state_->held.push_back({std::string(name), at});
}

void AptabaseSink::apply_consent(bool analytics) {
  std::vector<HeldEvent> held;
  {
    std::lock_guard lock(state_->queue_mutex);
    // Swapping empties the hold, so a second consent queues nothing again. The events are pushed
    // after the lock ends, because push takes the same non-recursive mutex.
    held.swap(state_->held);
    if (!analytics) state_->queue.clear();
  }
  if (!analytics) return;
  for (auto& h : held) {
    state_->push(QueuedEvent{event_timestamp(h.at_ms), state_->session_for(h.at_ms), std::move(h.name), std::nullopt});
  }
}

void AptabaseSink::flush_analytics_batch(const app_support::CancellationToken& token) {
  // Own reference to the state, which keeps it alive for the whole flush even if the sink is
  // destroyed meanwhile.
  auto state = state_;
  while (!token.is_cancelled()) {
    std::vector<QueuedEvent> batch;
    {
      std::lock_guard lock(state->queue_mutex);
      const size_t n = std::min(state->queue.size(), kBatchSize);
      for (size_t i = 0; i < n; ++i) {
        // Events leave the queue before the request is made, so a failed batch is lost while later
        // ones stay queued.
        batch.push_back(std::move(state->queue.front()));
        state->queue.pop_front();
      }
    }
    if (batch.empty()) return;
    Json body = Json::array();
    for (const auto& e : batch) {
      Json o = Json::object();
      o["timestamp"] = e.timestamp;
      o["sessionId"] = e.session_id;
      o["eventName"] = e.name;
      o["systemProps"] = state->system;
      if (e.props_json) {
        // Parsing with exceptions off marks bad text as discarded; such an event is still sent,
        // with null properties.
        Json props = Json::parse(*e.props_json, nullptr, false);
        o["props"] = props.is_discarded() ? Json(nullptr) : std::move(props);
      } else {
        o["props"] = nullptr;
      }
      body.push_back(std::move(o));
    }
    net::HttpRequest request;
    request.method = net::HttpMethod::Post;
    request.url = state->options.endpoint;
    // An empty "Expect" keeps the client from waiting for a "100 Continue" before the body.
    request.headers = {{"App-Key", state->options.app_key}, {"Content-Type", "application/json"}, {"Expect", ""}};
    // Invalid UTF-8 is replaced, where the default handler would throw and end the flush.
    request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    request.cancelled = [token] { return token.is_cancelled(); };
    auto response = state->client.send(request);
    if (!response) {
      KZ_EVENT(obs::Level::Debug, kTarget, {"message", "aptabase ingest unreachable; dropped"},
               {"event", "aptabase_batch_dropped"}, {"count", batch.size()}, {"error", response.error().message});
      return;
    }
    if (response->status < 200 || response->status > 299) {
      KZ_EVENT(obs::Level::Debug, kTarget, {"message", "aptabase ingest rejected the batch; dropped"},
               {"event", "aptabase_batch_dropped"}, {"count", batch.size()}, {"status", response->status});
      // Stops at the first refusal, leaving the remaining batches for a later flush.
      return;
    }
  }
}

size_t AptabaseSink::queued() const {
  std::lock_guard lock(state_->queue_mutex);
  return state_->queue.size();
}

std::vector<std::string> AptabaseSink::queued_names() const {
  std::lock_guard lock(state_->queue_mutex);
  std::vector<std::string> out;
  for (const auto& e : state_->queue) out.push_back(e.name);
  return out;
}

std::string AptabaseSink::session_id() const {
  std::lock_guard lock(state_->session_mutex);
  return state_->session_id;
}

}  // namespace kz::aptabase
