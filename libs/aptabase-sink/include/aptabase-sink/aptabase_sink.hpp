// The analytics sink: events are stamped with the time and a session id when tracked, kept in
// memory (at most 200, the oldest dropped first) and sent in batches of at most 25 as one JSON
// array each. A batch the server rejects or cannot take is dropped, never retried; nothing is
// ever written to disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app-support/run_events.hpp"
#include "net-support/http_client.hpp"

namespace kz::aptabase {

inline constexpr size_t kQueueLimit = 200;
inline constexpr size_t kBatchSize = 25;
inline constexpr uint64_t kSessionTimeoutMs = 4ull * 60 * 60 * 1000;
// The client identifier sent with every event (27 characters).
inline constexpr std::string_view kSdkVersion = "aptabase-kelmozib-cpp@1.0.0";

// The system properties sent with every event.
struct SystemProps {
  std::string os_name;
  std::string os_version;
  std::string locale;
  std::string engine_name;
  std::string engine_version;
  std::string app_version;
  bool operator==(const SystemProps&) const = default;
};

// What the app key's region code selects.
struct AnalyticsMode {
  std::string name;                  // "disabled", "self_hosted", "managed_eu", "managed_us", "local_dev"
  std::optional<std::string> endpoint;  // base + "/api/v0/events"; none without a base
  bool operator==(const AnalyticsMode&) const = default;
};

// The region code is the second hyphen-separated part of the key ("A-EU-0123456789" is "EU").
AnalyticsMode resolve_analytics_mode(const std::optional<std::string>& app_key,
                                     const std::optional<std::string>& self_hosted_base);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC) of Unix milliseconds.
std::string event_timestamp(uint64_t unix_ms);
// The seconds of `unix_ms` followed by eight random digits.
std::string new_session_id(uint64_t unix_ms);

struct SinkOptions {
  std::string app_key;
  std::string endpoint;
  SystemProps system;
  // Unix milliseconds; default the wall clock.
  std::function<uint64_t()> now_ms;
  // Default: the shared outbound client.
  std::optional<net::HttpClient> client;
};

class AptabaseSink final : public app_support::AnalyticsService {
 public:
  explicit AptabaseSink(SinkOptions options);
  ~AptabaseSink() override;

  // Stamps and queues one event; `props_json` is any JSON value as text (none: no properties).
  void track_event(std::string_view name, std::optional<std::string> props_json);

  void queue_analytics_event(std::string_view name, std::optional<std::string> props_json) override {
    track_event(name, std::move(props_json));
  }
  void hold_until_consent(std::string_view name) override;
  // The user's analytics choice: held events are queued with their stamps (yes) or dropped
  // (no); a "no" also empties the queue.
  void apply_consent(bool analytics);

  // Sends the queue in batches until it is empty, a batch fails or the token is cancelled.
  void flush_analytics_batch(const app_support::CancellationToken& token) override;

  // What is waiting (for tests and diagnostics).
  size_t queued() const;
  std::vector<std::string> queued_names() const;
  std::string session_id() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kz::aptabase
