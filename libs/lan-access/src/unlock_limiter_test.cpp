#include "lan-access/unlock_limiter.hpp"

#include <gtest/gtest.h>

namespace kz::lan_access {
namespace {

constexpr uint64_t kLimiterT0 = 1'700'000'000'000;

TEST(UnlockLimiter, SixthAttemptLocksTheDeviceForFiveMinutes) {
  UnlockLimiter limiter;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.admit("a", kLimiterT0 + i * 1000).has_value()) << i;
  const uint64_t sixth = kLimiterT0 + 5000;
  EXPECT_EQ(limiter.admit("a", sixth).error(), "too many unlock attempts; device locked out");
  EXPECT_EQ(limiter.admit("a", sixth + 10'000).error(), "device temporarily locked; retry in 290s");
  EXPECT_EQ(limiter.admit("a", sixth + 12'500).error(), "device temporarily locked; retry in 288s");  // rounded up
  EXPECT_EQ(limiter.admit("a", sixth + 299'999).error(), "device temporarily locked; retry in 1s");
  // Refused attempts while locked are not counted: a new window opens when the lock ends.
  EXPECT_TRUE(limiter.admit("a", sixth + 300'000).has_value());
  // Another device was never affected.
  EXPECT_TRUE(limiter.admit("b", sixth + 1).has_value());
}

TEST(UnlockLimiter, WindowIsFixedNotSliding) {
  UnlockLimiter limiter;
  ASSERT_TRUE(limiter.admit("a", kLimiterT0).has_value());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(limiter.admit("a", kLimiterT0 + 59'000).has_value());
  // The window began at kLimiterT0 and is over at kLimiterT0 + 60 s, however recent the attempts were.
  EXPECT_TRUE(limiter.admit("a", kLimiterT0 + 60'000).has_value());
}

TEST(UnlockLimiter, TwentyFirstAttemptIsRefusedGloballyAndStillCountsForItsDevice) {
  UnlockLimiter limiter;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(limiter.admit("device-" + std::to_string(i / 4), kLimiterT0 + i).has_value()) << i;
  }
  EXPECT_EQ(limiter.admit("x", kLimiterT0 + 100).error(), "too many unlock attempts globally; try again shortly");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(limiter.admit("x", kLimiterT0 + 200 + i).error(), "too many unlock attempts globally; try again shortly");
  }
  // The five refused attempts were counted for "x": its sixth is its own lock-out.
  EXPECT_EQ(limiter.admit("x", kLimiterT0 + 300).error(), "too many unlock attempts; device locked out");
  // A new global window after 60 s.
  EXPECT_TRUE(limiter.admit("y", kLimiterT0 + 60'000).has_value());
}

}  // namespace
}  // namespace kz::lan_access
