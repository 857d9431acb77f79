/*
 * Checks closing through the registry with instances that merely count their releases, so no
 * player process is needed. One test closes a session with a bus attached and reads the posted
 * lists; the other closes everything without a bus.
 */
#include "e2e_player/player_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "app-support/event_bus.hpp"
#include "test-support/env.hpp"

namespace kz::e2e_player {
namespace {

// An instance that counts how it was released.
class CountingInstance : public PlayerInstance {
 public:
  using PlayerInstance::PlayerInstance;
  // Does not call the base version, so a socket file that disappears was removed by
  // shutdown_player_instance, not here.
  void release(bool kill) override {
    ++releases;
    killed = kill;
  }
  std::atomic<int> releases{0};
  std::atomic<bool> killed{false};
};

std::shared_ptr<CountingInstance> instance(const std::string& id, const std::string& session, bool remote = false,
                                           std::filesystem::path socket = {}) {
  // Filled by position: media id 7, created at 1000, expiring at 2000. The members left out keep
  // their defaults, so the backing is an empty stream.
  return std::make_shared<CountingInstance>(
      PlayerInstance::Fields{id, session, 7, "clip.mp4", std::move(socket), 1000, 2000, remote});
}

// The events of the bus, drained without waiting.
std::vector<std::vector<PlayerInstanceMeta>> drain(app_support::BroadcastReceiver<app_support::WebviewEvent>& rx) {
  std::vector<std::vector<PlayerInstanceMeta>> out;
  for (;;) {
    auto received = rx.try_recv();
    // An empty receive ends the drain; events of other kinds are passed over.
    if (!received.value) break;
    if (auto* updated = std::get_if<app_support::WebviewEvent::PlayerUpdated>(&received.value->value)) {
      out.push_back(updated->payload);
    }
  }
  return out;
}

TEST(PlayerManager, ClosingASessionClosesOnlyItsPlayersAndStreamsAndPostsTheShorterList) {
  kz::testing::TempDir dir;
  auto bus = app_support::make_bus_state();
  auto rx = app_support::subscribe(*bus);
  PlayerManager manager(bus);
  const auto socket = dir / "player-a.sock";
  // A real file, so that its removal can be seen below.
  std::ofstream(socket) << "";
  auto a = instance("a", "session-1", false, socket);
  auto remote = instance("r", "session-1", true);
  auto other = instance("b", "session-2");
  ASSERT_TRUE(manager.register_instance(a));
  ASSERT_TRUE(manager.register_instance(remote));
  ASSERT_TRUE(manager.register_instance(other));
  EXPECT_FALSE(manager.register_instance(instance("a", "session-9")));  // the id is taken

  // Counts "a" and the remote "r", although only "a" would ever appear in a list.
  EXPECT_EQ(close_players_for_session(manager, "session-1"), 2u);
  EXPECT_EQ(a->releases, 1);
  EXPECT_TRUE(a->killed);
  EXPECT_EQ(a->status(), PlayerStatus::Closed);
  EXPECT_EQ(remote->releases, 1);
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_EQ(other->releases, 0);
  ASSERT_EQ(manager.size(), 1u);
  const auto events = drain(rx);
  // Two closings give one event, posted after both, so its list holds just "b" from the other
  // session.
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].size(), 1u);
  EXPECT_EQ(events[0][0].instance_id, "b");

  // Nothing left of that session: no second event.
  EXPECT_EQ(close_players_for_session(manager, "session-1"), 0u);
  EXPECT_TRUE(drain(rx).empty());
}

TEST(PlayerManager, CloseAllClosesEveryInstanceOnceAndRemoteOnesAreNeverListed) {
  PlayerManager manager;  // no bus: no events, nothing else changes
  auto a = instance("a", "s1");
  auto r = instance("r", "s1", true);
  manager.register_instance(a);
  manager.register_instance(r);
  const auto listed = list_players(manager);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].instance_id, "a");
  EXPECT_EQ(player_status_name(listed[0].status), "opening");

  EXPECT_EQ(close_all_players(manager), 2u);
  // The first call emptied the registry, so nothing is left to count or release.
  EXPECT_EQ(close_all_players(manager), 0u);
  EXPECT_EQ(a->releases, 1);
  EXPECT_EQ(r->releases, 1);
  // A second close of the same id finds nothing and releases nothing again.
  EXPECT_FALSE(close_player_instance(manager, "a", true));
  EXPECT_EQ(a->releases, 1);
}

}  // namespace
}  // namespace kz::e2e_player
