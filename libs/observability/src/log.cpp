#include "observability/log.hpp"

#include <cstdio>
#include <mutex>

namespace kz::obs {
namespace detail {
std::atomic<uint8_t> g_max_level{static_cast<uint8_t>(Level::Info)};
}  // namespace detail

namespace {

std::atomic<std::shared_ptr<Logger>>& logger_slot() {
  static std::atomic<std::shared_ptr<Logger>> slot;
  return slot;
}

// Counts set_logger calls, so that a thread knows when its reference to the logger is stale.
std::atomic<uint64_t> g_logger_generation{1};

// A thread's reference to the installed logger, as of generation `generation`.
struct LoggerCache {
  uint64_t generation = 0;
  std::shared_ptr<Logger> logger;
  bool busy = false;  // the logger is handling a record of this thread
};
// Set once the thread's cache is destroyed (a record logged later from another thread-local
// object's destructor takes the shared slot).
thread_local bool t_logger_cache_gone = false;
struct ThreadLoggerCache : LoggerCache {
  ~ThreadLoggerCache() { t_logger_cache_gone = true; }
};

// Every logging statement that has asked the logger once, so that a change can clear them all.
struct CallSiteRegistry {
  std::mutex mutex;
  detail::CallSite* head = nullptr;
};

CallSiteRegistry& call_sites() {
  static CallSiteRegistry* registry = new CallSiteRegistry();  // statements log until the very end
  return *registry;
}

// The most verbose level `logger` takes for `target` (Off when none), capped by the facade's.
uint8_t level_for(const Logger* logger, std::string_view target) {
  const auto cap = detail::g_max_level.load(std::memory_order_relaxed);
  for (uint8_t l = static_cast<uint8_t>(Level::Trace); l > static_cast<uint8_t>(Level::Off); --l) {
    if (l > cap) continue;
    if (logger == nullptr || logger->enabled(static_cast<Level>(l), target)) return l;
  }
  return static_cast<uint8_t>(Level::Off);
}

}  // namespace

uint8_t detail::resolve_call_site(CallSite& site) {
  auto& registry = call_sites();
  std::lock_guard lock(registry.mutex);
  // Under the lock, so a concurrent change either comes after this store and clears it, or came
  // before and is what this reads.
  const auto current = logger_slot().load();
  const uint8_t level = level_for(current.get(), site.target);
  if (!site.registered) {
    site.registered = true;
    site.next = registry.head;
    registry.head = &site;
  }
  site.level.store(level, std::memory_order_relaxed);
  return level;
}

void refresh_log_levels() {
  auto& registry = call_sites();
  std::lock_guard lock(registry.mutex);
  for (auto* site = registry.head; site != nullptr; site = site->next)
    site->level.store(detail::kUnresolvedLevel, std::memory_order_relaxed);
}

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
  refresh_log_levels();
}

void set_logger(std::shared_ptr<Logger> logger) {
  logger_slot().store(std::move(logger));
  g_logger_generation.fetch_add(1, std::memory_order_release);
  refresh_log_levels();
}

std::shared_ptr<Logger> logger() { return logger_slot().load(); }

bool detail::enabled_slow(Level level, std::string_view target) {
  auto l = logger_slot().load();
  return l ? l->enabled(level, target) : true;
}

void log_record(const Record& record) {
  // The thread's own reference to the logger, taken again only after set_logger: the shared slot
  // is not touched (a lock and a shared count written) at every record.
  if (!t_logger_cache_gone) {
    thread_local ThreadLoggerCache cache;
    if (!cache.busy) {  // a record logged while the logger handles one takes the shared slot
      const uint64_t generation = g_logger_generation.load(std::memory_order_acquire);
      if (cache.generation != generation) {
        cache.logger = logger_slot().load();
        cache.generation = generation;
      }
      if (Logger* l = cache.logger.get()) {
        struct Busy {
          bool& flag;
          explicit Busy(bool& f) : flag(f) { flag = true; }
          ~Busy() { flag = false; }
        } busy(cache.busy);
        l->log(record);
        return;
      }
    }
  }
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
