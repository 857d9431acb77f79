// A record or event whose level is off allocates nothing and evaluates none of its arguments.
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "observability/log.hpp"
#include "observability/span.hpp"

namespace {
thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;
}  // namespace

// Counts the allocations made on the calling thread while counting is on.
void* operator new(std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kz::obs {
namespace {

class RefusingLogger : public Logger {
 public:
  bool enabled(Level level, std::string_view) const override { return level <= Level::Warn; }
  void log(const Record&) override { ++logged; }
  int logged = 0;
};

TEST(DisabledPathTest, NothingIsAllocatedForARecordWhoseLevelIsOff) {
  auto logger = std::make_shared<RefusingLogger>();
  set_logger(logger);
  const std::string long_text(100, 'x');
  auto span = KZ_SPAN(Level::Info, "worker", {{"worker", "media-sync"}});

  set_max_level(Level::Info);  // refused by the facade's level
  g_counting = true;
  g_allocations = 0;
  KZ_DEBUG("app::load", "event=loaded text={} n={}", long_text, 42);
  KZ_TRACE("app::load", "{}", long_text);
  KZ_EVENT(Level::Debug, "app::load", {"text", long_text}, {"n", 42});
  g_counting = false;
  EXPECT_EQ(g_allocations, 0u);

  set_max_level(Level::Trace);  // passed by the facade, refused by the logger
  g_counting = true;
  g_allocations = 0;
  KZ_INFO("app::load", "event=loaded text={}", long_text);
  KZ_EVENT(Level::Info, "app::load", {"text", long_text});
  g_counting = false;
  EXPECT_EQ(g_allocations, 0u);
  EXPECT_EQ(logger->logged, 0);

  // The counter does see allocations.
  g_counting = true;
  g_allocations = 0;
  std::string copy = long_text;
  g_counting = false;
  EXPECT_EQ(g_allocations, 1u);

  KZ_WARN("app::load", "event=kept");  // an enabled record does reach the logger
  EXPECT_EQ(logger->logged, 1);
  set_logger(nullptr);
  set_max_level(Level::Info);
}

}  // namespace
}  // namespace kz::obs
