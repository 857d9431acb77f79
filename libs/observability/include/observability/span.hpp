// Spans and events with structured fields.
//
//   auto span = KZ_SPAN(Level::Info, "worker", {{"worker", name}});   // entered until scope end
//   KZ_EVENT(Level::Info, "app::task", {"message", "worker started"}, {"count", n});
//
// Every span gets a trace context: a 32-hex-digit trace id (its "trace_id" field when that is a
// valid one, else its parent's, else a new one) and a 16-hex-digit span id. A thread's current
// span is the one it entered last; every line logged while a span is current carries the
// span's "trace_id", "span_id" and "function" (the span's name). An event inherits the fields
// of its enclosing spans (inner over outer, its own over all) and "event" = the name of the
// current span when it names no event itself, and reaches the line-oriented facade as one
// record whose message is the compact JSON text of those fields.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "observability/fields.hpp"
#include "observability/log.hpp"

namespace kz::obs {

struct SpanContext {
  std::string trace_id;       // 32 lower-case hexadecimal digits
  std::string span_id;        // 16 lower-case hexadecimal digits
  std::string_view function;  // the span's name (static text)
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

// A span's own fields.
using SpanFields = LogFields;

namespace detail {
struct SpanData;
}

class SpanGuard;

// A handle on a span; copies share it. The span closes when its last handle is dropped.
class Span {
 public:
  Span() = default;  // no span: entering it changes nothing
  // A span named `name` (static text) whose parent is `parent`, or the calling thread's
  // current span when `parent` is null. Level::Off makes no span.
  Span(Level level, std::string_view name, std::initializer_list<LogField> fields = {}, const Span* parent = nullptr);

  bool is_none() const { return data_ == nullptr; }
  uint64_t id() const;
  std::optional<SpanContext> context() const;
  SpanFields fields() const;
  // Records (or replaces) one field of the span.
  void record(std::string_view key, LogValue value) const;
  // Enters the span on the calling thread until the guard is dropped (on the same thread).
  [[nodiscard]] SpanGuard enter() const;

  // The calling thread's current span (none outside every span).
  static Span current();

 private:
  friend class SpanGuard;
  explicit Span(std::shared_ptr<detail::SpanData> d) : data_(std::move(d)) {}
  std::shared_ptr<detail::SpanData> data_;
};

class SpanGuard {
 public:
  SpanGuard() = default;
  SpanGuard(SpanGuard&& other) noexcept : data_(std::move(other.data_)) {}
  SpanGuard& operator=(SpanGuard&& other) noexcept;
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  ~SpanGuard() { exit(); }
  // Exits the span now (once).
  void exit();

 private:
  friend class Span;
  explicit SpanGuard(std::shared_ptr<detail::SpanData> d) : data_(std::move(d)) {}
  std::shared_ptr<detail::SpanData> data_;
};

// A span entered for the lifetime of this object: what KZ_SPAN gives.
class EnteredSpan {
 public:
  explicit EnteredSpan(Span span) : span_(std::move(span)), guard_(span_.enter()) {}
  EnteredSpan(EnteredSpan&&) = default;
  const Span& span() const { return span_; }
  void record(std::string_view key, LogValue value) const { span_.record(key, std::move(value)); }
  std::optional<SpanContext> context() const { return span_.context(); }

 private:
  Span span_;
  SpanGuard guard_;
};

// A copy of the context of the calling thread's current span; none outside every span.
std::optional<SpanContext> current_span_context();
// The current trace id as text, none outside every span ("trace_id_json" in
// "observability/span_json.hpp" gives it as a JSON value).
std::optional<std::string> current_trace_id();

// Installs, once, a function told the thread's new current context (or none) whenever a span is
// entered, exited or closed on it. Later calls change nothing. The hook runs on that thread and
// must not enter spans itself.
using ContextHook = std::function<void(const std::optional<SpanContext>&)>;
void set_context_hook(ContextHook hook);

// The fields an event logged here would carry: the enclosing spans' fields (outer first, inner
// over outer), then `own` over them, then "event" = the current span's name when absent.
LogFields collect_event_fields(std::initializer_list<LogField> own);

namespace detail {
void emit_event(Level level, std::string_view target, std::string_view module, const char* file, uint32_t line,
                std::initializer_list<LogField> fields);
}  // namespace detail

}  // namespace kz::obs

#define KZ_SPAN(level_, name_, ...) \
  ::kz::obs::EnteredSpan(::kz::obs::Span(level_, name_ __VA_OPT__(, ) __VA_ARGS__))

#define KZ_EVENT_AT(level_, target_, module_, ...)                                                  \
  do {                                                                                              \
    static constexpr ::std::string_view kz_event_target_{target_};                                  \
    static constinit ::kz::obs::detail::CallSite kz_event_site_{kz_event_target_};                  \
    if (::kz::obs::detail::call_site_may_admit(kz_event_site_, level_)) [[unlikely]] {              \
      if (::kz::obs::detail::call_site_admits(kz_event_site_, level_)) {                            \
        ::kz::obs::detail::emit_event(level_, kz_event_target_, module_, __FILE__, __LINE__,        \
                                      {__VA_ARGS__});                                               \
      }                                                                                             \
    }                                                                                               \
  } while (0)

#define KZ_EVENT(level_, target_, ...) KZ_EVENT_AT(level_, target_, target_, __VA_ARGS__)
