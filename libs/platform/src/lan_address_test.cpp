#include "platform/lan_address.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test-support/own_network.hpp"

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

// The machine's probe in networks of the test's own: a route that answers gives its address; on a
// network with no way out the address is found on the links. Nothing here touches the machine's
// own network.
TEST(LanAddress, FoundOnTheLinksWhenNoRouteAnswers) {
  using kz::testing::OwnLink;
  struct Case {
    const char* network;
    std::vector<OwnLink> links;
    std::optional<std::string> gateway;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"a LAN address and no default route", {{"kz0", "192.168.77.5/24"}}, std::nullopt, "192.168.77.5"},
      {"loopback alone", {}, std::nullopt, std::nullopt},
      {"a link whose cable is out before one that runs",
       {{"kz0", "10.40.0.2/24", false}, {"kz1", "192.168.77.5/24"}}, std::nullopt, "192.168.77.5"},
      {"only a link whose cable is out", {{"kz0", "10.40.0.2/24", false}}, std::nullopt, std::nullopt},
      {"an address the link gave itself before a LAN address",
       {{"kz0", "169.254.10.2/16"}, {"kz1", "10.20.0.7/24"}}, std::nullopt, "10.20.0.7"},
      {"only an address the link gave itself", {{"kz0", "169.254.10.2/16"}}, std::nullopt, "169.254.10.2"},
      {"a default route on the second link: its address, as the route says",
       {{"kz0", "192.168.77.5/24"}, {"kz1", "10.30.0.9/24"}}, "10.30.0.1", "10.30.0.9"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> found = "(not probed)";
    const std::string why = kz::testing::in_network_of_links(c.links, c.gateway, [&] { found = SystemLanAddressProbe().detect(); });
    if (!why.empty()) {
      // Root makes network namespaces (as CI runs): there this is a failure, never a skip.
      if (::geteuid() == 0) FAIL() << c.network << ": " << why;
      GTEST_SKIP() << "needs a network namespace: " << why;
    }
    EXPECT_EQ(found, c.found) << c.network;
  }
}

}  // namespace
}  // namespace kz::platform
