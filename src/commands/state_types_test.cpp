// The kernel's map from kinds of managed state to their types names the types of the areas by
// declaration only. Here, where every definition is in sight, each kind must stand for the type
// that is defined under its name: a declaration in another namespace would name a different
// type, and its kind would never be managed.
#include "ipc/state_types.hpp"

#include <gtest/gtest.h>

#include <set>
#include <typeindex>

#include "ai/semantic_search.hpp"
#include "ai/speech_models.hpp"
#include "app-support/event_bus.hpp"
#include "app-support/task_manager.hpp"
#include "app-support/world_gate.hpp"
#include "app_state/active_session.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/client_identity.hpp"
#include "app_state/identity_config.hpp"
#include "app_state/vault_settings.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "e2e-core/session.hpp"
#include "e2e-vault-multi/workspace.hpp"
#include "e2e/recovery_session.hpp"
#include "e2e/vault_mode.hpp"
#include "e2e_player/player_manager.hpp"
#include "lan-webdav/dav_server.hpp"
#include "lib_server/lan_server.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_query_service.hpp"
#include "subtitle_tools/generation_queue.hpp"
#include "video_frame/thumbnail_queue.hpp"

namespace kz::commands {
namespace {

// Compares two routes to the same key: state_type, which goes from the kind, and key_of on the
// type as its own header defines it. Any difference means that a lookup by kind would search under
// a key that nobody manages.
TEST(StateTypes, EachKindStandsForTheTypeDefinedUnderItsName) {
  using app::StateKind;
  using app::StateRegistry;
  // type_index wraps the type's identity and can be copied and compared, which lets types sit in a
  // table as ordinary values.
  struct Case {
    StateKind kind;
    std::type_index type;
  };
  // The rows may stand in any order, since each is compared by itself. SemanticSearch and
  // SemanticRanker expect types of the same name from ai and media_lib, so swapping the two
  // namespaces fails both rows.
  const Case cases[] = {
      {StateKind::AppPaths, StateRegistry::key_of<app::AppPaths>()},
      {StateKind::Database, StateRegistry::key_of<media_lib::Database>()},
      {StateKind::ActiveLibrary, StateRegistry::key_of<media_lib::ActiveLibrary>()},
      {StateKind::StartupFailure, StateRegistry::key_of<app::StartupFailureState>()},
      {StateKind::BusState, StateRegistry::key_of<app_support::BusState>()},
      {StateKind::SessionStore, StateRegistry::key_of<e2e_core::SessionStore>()},
      {StateKind::ActiveSessionSlot, StateRegistry::key_of<app::ActiveSessionSlot>()},
      {StateKind::PlayerManager, StateRegistry::key_of<e2e_player::PlayerManager>()},
      {StateKind::ThumbnailQueue, StateRegistry::key_of<video_frame::ThumbnailQueue>()},
      {StateKind::SpeechModels, StateRegistry::key_of<ai::SpeechModels>()},
      {StateKind::GenerationQueue, StateRegistry::key_of<subtitle_tools::GenerationQueue>()},
      {StateKind::SemanticSearch, StateRegistry::key_of<ai::SemanticSearch>()},
      {StateKind::SemanticRanker, StateRegistry::key_of<media_lib::SemanticSearch>()},
      {StateKind::FileNameConfigStore, StateRegistry::key_of<app::FileNameConfigStore>()},
      {StateKind::AutoLockStore, StateRegistry::key_of<app::AutoLockStore>()},
      {StateKind::EphemeralStore, StateRegistry::key_of<e2e_vault::EphemeralStore>()},
      {StateKind::RecoverySessionSlot, StateRegistry::key_of<e2e::RecoverySessionSlot>()},
      {StateKind::ClientIdentity, StateRegistry::key_of<app::ClientIdentity>()},
      {StateKind::CleanupStore, StateRegistry::key_of<e2e_core::CleanupStore>()},
      {StateKind::VaultModeStore, StateRegistry::key_of<e2e::VaultModeStore>()},
      {StateKind::IdentityStore, StateRegistry::key_of<app::IdentityStore>()},
      {StateKind::LanAccessServer, StateRegistry::key_of<lib_server::LanAccessServer>()},
      {StateKind::WebdavServer, StateRegistry::key_of<lan_webdav::WebdavServer>()},
      {StateKind::TaskManager, StateRegistry::key_of<app_support::TaskManager>()},
      {StateKind::WorldGate, StateRegistry::key_of<app_support::WorldGate>()},
  };
  // A kind added without a row here stops the test at once. The size alone does not prove full
  // coverage, as one kind could be listed twice in place of another.
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(app::kStateKindCount));
  std::set<int> kinds;
  for (const auto& c : cases) {
    kinds.insert(static_cast<int>(c.kind));
    // The kind's name is printed on a mismatch, because a loop over a table would otherwise not
    // tell which row failed.
    EXPECT_EQ(state_type(c.kind), c.type) << app::state_kind_name(c.kind);
  }
  // Closes the gap left by the size check: with 25 rows and one kind repeated, the set would hold
  // 24. Equal sizes, together with the check above, mean that no kind was left out or listed
  // twice.
  EXPECT_EQ(kinds.size(), std::size(cases));  // every kind once
}

// Follows one type through the registry by both ways of asking, the run-time key and the template
// argument, and shows that they reach the same entry.
TEST(StateTypes, TheRegistryFindsATypeByItsKeyConstOrNot) {
  app::StateRegistry registry;
  // Asked before anything is managed, so that the later success is known to come from the manage
  // call.
  EXPECT_FALSE(registry.contains(state_type(app::StateKind::VaultModeStore)));
  // The result is asserted because the checks below mean nothing if the registry did not take the
  // state.
  ASSERT_TRUE(registry.manage(e2e::VaultModeStore{}));
  EXPECT_TRUE(registry.contains(state_type(app::StateKind::VaultModeStore)));
  // Asking for the const type must find the state that was managed as non-const. If const were
  // part of the key, a reader that wants read-only access would be told the state is absent.
  EXPECT_TRUE(registry.contains<const e2e::VaultModeStore>());
  EXPECT_NE(registry.get<const e2e::VaultModeStore>(), nullptr);
}

}  // namespace
}  // namespace kz::commands
