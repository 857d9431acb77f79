// The logging facade of the whole system.
//
//   KZ_INFO("media_lib::import", "[import] scanned {} file(s)", n);
//   KZ_WARN("fs_write", "event=fs_write_failed op={} ...", op);
//
// The first argument is the record's target (a module path such as
// "fs_support::write_gate::log_observer", or "telemetry::...", "private::...", "webview");
// it is also the record's module unless KZ_LOG_AT names one. The rest is a fmt
// string and its arguments. The level and target are checked before anything is formatted
// or allocated. The target must be a constant (a literal or a constexpr string): each logging
// statement keeps the level the installed logger takes for its target in a static of its own, so
// a disabled record costs one relaxed atomic load, with no lock and no shared write, on any number
// of threads. Code whose target is only known at run time uses KZ_LOG_DYNAMIC_AT.
//
// Events and spans with structured fields are in "observability/span.hpp".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "observability/fields.hpp"

namespace kz::obs {

enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

// One record as the facade hands it to the installed logger.
struct Record {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::string_view module;  // empty when unknown
  std::string_view file;    // empty when unknown
  uint32_t line = 0;        // 0 when unknown
  // Set for events of the span-aware facade: the fields whose compact JSON text is `message`,
  // so the encoder need not read the text back.
  const LogFields* fields = nullptr;
};

// Receives every enabled record. Implementations must accept concurrent calls.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() {}
};

namespace detail {
extern std::atomic<uint8_t> g_max_level;
bool enabled_slow(Level level, std::string_view target);

// The level a logging statement's cache holds before it is first asked (and again after the logger
// or the facade's level changes): above every level, so the statement takes the slow path once.
inline constexpr uint8_t kUnresolvedLevel = 0xFF;

// One logging statement's cached answer: the most verbose level the installed logger takes for
// its (constant) target; 0 when none.
struct CallSite {
  constexpr explicit CallSite(std::string_view t) : target(t) {}
  std::atomic<uint8_t> level{kUnresolvedLevel};
  const std::string_view target;
  CallSite* next = nullptr;  // the registry's list, under its lock
  bool registered = false;   // under the registry's lock
};

// Asks the installed logger, stores the answer in the site and registers the site so that the next
// change of logger or level clears it again.
uint8_t resolve_call_site(CallSite& site);

// Whether a record of `level` passes the site (`level` is not Off). The first check of the macros
// has let it through, so the site is either unresolved or admits it.
inline bool call_site_admits(CallSite& site, Level level) {
  uint8_t max = site.level.load(std::memory_order_relaxed);
  if (max == kUnresolvedLevel) [[unlikely]] max = resolve_call_site(site);
  return static_cast<uint8_t>(level) <= max;
}

// The one load and compare of a disabled record: true when the site is unresolved or admits
// `level`. Level::Off never passes.
inline bool call_site_may_admit(const CallSite& site, Level level) {
  return static_cast<unsigned>(level) - 1u < site.level.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, std::string_view module, const char* file, uint32_t line,
          std::string message);
}  // namespace detail

// The most verbose level any installed logger wants; records above it are dropped at once.
inline Level max_level() { return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed)); }
void set_max_level(Level level);

inline bool enabled(Level level, std::string_view target) {
  return level != Level::Off && static_cast<uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed) &&
         detail::enabled_slow(level, target);
}

// Replaces the process-wide logger (none: records go to standard error as "LEVEL target message").
void set_logger(std::shared_ptr<Logger> logger);
// Makes every logging statement ask the logger again. set_logger and set_max_level do this; a
// logger whose answers change while it is installed calls it after the change.
void refresh_log_levels();
std::shared_ptr<Logger> logger();

// Hands an already formatted record to the logger.
void log_record(const Record& record);

}  // namespace kz::obs

#define KZ_LOG_AT(level_, target_, module_, ...)                                                         \
  do {                                                                                                   \
    static constexpr ::std::string_view kz_log_target_{target_};                                         \
    static constinit ::kz::obs::detail::CallSite kz_log_site_{kz_log_target_};                           \
    if (::kz::obs::detail::call_site_may_admit(kz_log_site_, level_)) [[unlikely]] {                     \
      if (::kz::obs::detail::call_site_admits(kz_log_site_, level_)) {                                   \
        ::kz::obs::detail::emit(level_, kz_log_target_, module_, __FILE__, __LINE__,                     \
                                ::fmt::format(__VA_ARGS__));                                             \
      }                                                                                                  \
    }                                                                                                    \
  } while (0)

// A record whose target is only known at run time: the logger is asked at every call.
#define KZ_LOG_DYNAMIC_AT(level_, target_, module_, ...)                                                 \
  do {                                                                                                   \
    if (::kz::obs::enabled(level_, target_)) {                                                           \
      ::kz::obs::detail::emit(level_, target_, module_, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                                    \
  } while (0)

#define KZ_LOG(level_, target_, ...) KZ_LOG_AT(level_, target_, target_, __VA_ARGS__)
#define KZ_ERROR(target_, ...) KZ_LOG(::kz::obs::Level::Error, target_, __VA_ARGS__)
#define KZ_WARN(target_, ...) KZ_LOG(::kz::obs::Level::Warn, target_, __VA_ARGS__)
#define KZ_INFO(target_, ...) KZ_LOG(::kz::obs::Level::Info, target_, __VA_ARGS__)
#define KZ_DEBUG(target_, ...) KZ_LOG(::kz::obs::Level::Debug, target_, __VA_ARGS__)
#define KZ_TRACE(target_, ...) KZ_LOG(::kz::obs::Level::Trace, target_, __VA_ARGS__)
