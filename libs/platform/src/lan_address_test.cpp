#include "platform/lan_address.hpp"

#include <gtest/gtest.h>

namespace kz::platform {
namespace {

TEST(LanAddress, LocalAddressTowardsLoopbackIsLoopback) {
  // A route to 127.0.0.1 leaves through lo: the local end is a loopback address.
  auto local = local_address_towards("127.0.0.1", 80);
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(local->starts_with("127.")) << *local;
}

TEST(LanAddress, TextThatIsNoAddressGivesNone) {
  for (const char* bad : {"", "localhost", "1.2.3", "::1", "300.1.1.1"}) {
    EXPECT_FALSE(local_address_towards(bad, 80).has_value()) << bad;
  }
}

TEST(LanAddress, FixedProbeAnswersWhatItWasGiven) {
  EXPECT_EQ(FixedLanAddressProbe("192.168.1.20").detect(), std::optional<std::string>("192.168.1.20"));
  EXPECT_EQ(FixedLanAddressProbe(std::nullopt).detect(), std::nullopt);
}

}  // namespace
}  // namespace kz::platform
