#include "observability/log.hpp"

#include <cstdio>

namespace kz::obs {
namespace detail {
std::atomic<uint8_t> g_max_level{static_cast<uint8_t>(Level::Info)};
}  // namespace detail

namespace {

std::atomic<std::shared_ptr<Logger>>& logger_slot() {
  static std::atomic<std::shared_ptr<Logger>> slot;
  return slot;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

void set_max_level(Level level) {
  detail::g_max_level.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
}

void set_logger(std::shared_ptr<Logger> logger) { logger_slot().store(std::move(logger)); }

std::shared_ptr<Logger> logger() { return logger_slot().load(); }

bool detail::enabled_slow(Level level, std::string_view target) {
  auto l = logger_slot().load();
  return l ? l->enabled(level, target) : true;
}

void log_record(const Record& record) {
  if (auto l = logger_slot().load()) {
    l->log(record);
    return;
  }
  std::fprintf(stderr, "%.*s %.*s %.*s\n", static_cast<int>(level_name(record.level).size()),
               level_name(record.level).data(), static_cast<int>(record.target.size()), record.target.data(),
               static_cast<int>(record.message.size()), record.message.data());
}

void detail::emit(Level level, std::string_view target, std::string_view module, const char* file, uint32_t line,
                  std::string message) {
  log_record(Record{level, target, message, module, file ? std::string_view(file) : std::string_view{}, line});
}

}  // namespace kz::obs
