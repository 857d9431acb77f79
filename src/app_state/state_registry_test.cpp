/*
 * Pins down the rules that users of the registry rely on: the first value of a type stays, null is
 * refused, and lookup goes by the exact type of registration. The last test checks names and
 * default keys of state kinds.
 */
#include "app_state/state_registry.hpp"

#include <gtest/gtest.h>

#include "app_state/managed_state.hpp"

namespace kz::app {
namespace {

struct Counter {
  int value = 0;
};

struct Ranking {
  virtual ~Ranking() = default;
  virtual int rank() const = 0;
};

struct Search : Ranking {
  int rank() const override { return 7; }
};

TEST(StateRegistry, FirstRegistrationOfATypeWins) {
  StateRegistry registry;
  EXPECT_FALSE(registry.contains<Counter>());
  EXPECT_EQ(registry.get<Counter>(), nullptr);
  EXPECT_TRUE(registry.manage(Counter{1}));
  // The second value is dropped, so the lookup below still finds 1.
  EXPECT_FALSE(registry.manage(Counter{2}));
  ASSERT_TRUE(registry.contains<Counter>());
  EXPECT_EQ(registry.get<Counter>()->value, 1);
}

TEST(StateRegistry, OneObjectCanBeManagedUnderTwoTypes) {
  StateRegistry registry;
  auto search = std::make_shared<Search>();
  ASSERT_TRUE(registry.manage(search));
  // The registry does not search base classes, so finding the object as Ranking takes a
  // registration of its own with the pointer already converted.
  ASSERT_TRUE(registry.manage(std::shared_ptr<Ranking>(search)));
  EXPECT_EQ(registry.get<Search>().get(), registry.get<Ranking>().get());
  EXPECT_EQ(registry.get<Ranking>()->rank(), 7);
}

TEST(StateRegistry, NullIsNotRegistered) {
  StateRegistry registry;
  EXPECT_FALSE(registry.manage(std::shared_ptr<Counter>()));
  EXPECT_FALSE(registry.contains<Counter>());
}

TEST(ManagedState, KindNamesAndDefaultKeys) {
  EXPECT_EQ(state_kind_name(StateKind::WorldGate), "WorldGate");
  EXPECT_EQ(default_state_key(StateKind::Database), "pool");
  EXPECT_EQ(default_state_key(StateKind::SemanticSearch), "search");
}

}  // namespace
}  // namespace kz::app
