/*
 * Answers at run time whether a registry holds the state that a StateKind stands for. The registry
 * is keyed by C++ type while command rows name their states by kind, so a switch ties each kind to
 * one type and asks the registry for it. Nothing is created, fetched or changed, and a state
 * managed later is seen by the next call.
 */
#include "commands/state_types.hpp"

#include "ai/semantic_search.hpp"
#include "ai/speech_models.hpp"
#include "subtitle_tools/generation_queue.hpp"
#include "app/active_session.hpp"
#include "app/app_paths.hpp"
#include "app/client_identity.hpp"
#include "app/identity_config.hpp"
#include "app/vault_settings.hpp"
#include "app-support/event_bus.hpp"
#include "app-support/task_manager.hpp"
#include "app-support/world_gate.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "e2e-core/session.hpp"
#include "e2e-vault-multi/workspace.hpp"
#include "e2e/recovery_session.hpp"
#include "e2e_player/player_manager.hpp"
#include "e2e/vault_mode.hpp"
#include "lan-webdav/dav_server.hpp"
#include "lib_server/lan_server.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_query_service.hpp"
#include "video_frame/thumbnail_queue.hpp"

namespace kz::commands {

// A new kind needs a case here with the exact type that gets managed. A type of the same name in
// another namespace has a different key, and the kind would then look absent even while its state
// is there.
bool is_managed(const app::StateRegistry& registry, app::StateKind kind) {
  using app::StateKind;
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a kind added without a case.
  switch (kind) {
    case StateKind::AppPaths: return registry.contains<app::AppPaths>();
    case StateKind::StartupFailure: return registry.contains<app::StartupFailureState>();
    case StateKind::ClientIdentity: return registry.contains<app::ClientIdentity>();
    case StateKind::BusState: return registry.contains<app_support::BusState>();
    case StateKind::TaskManager: return registry.contains<app_support::TaskManager>();
    case StateKind::WorldGate: return registry.contains<app_support::WorldGate>();
    // The key is the Database type itself, also when it was managed through a shared_ptr, so the
    // pointer type must not be named here.
    case StateKind::Database: return registry.contains<media_lib::Database>();
    case StateKind::ActiveLibrary: return registry.contains<media_lib::ActiveLibrary>();
    case StateKind::SessionStore: return registry.contains<e2e_core::SessionStore>();
    case StateKind::CleanupStore: return registry.contains<e2e_core::CleanupStore>();
    // The media list's seam over the semantic search until its own state lands.
    case StateKind::SemanticRanker: return registry.contains<media_lib::SemanticSearch>();
    case StateKind::FileNameConfigStore: return registry.contains<app::FileNameConfigStore>();
    case StateKind::AutoLockStore: return registry.contains<app::AutoLockStore>();
    case StateKind::IdentityStore: return registry.contains<app::IdentityStore>();
    case StateKind::EphemeralStore: return registry.contains<e2e_vault::EphemeralStore>();
    case StateKind::ActiveSessionSlot: return registry.contains<app::ActiveSessionSlot>();
    case StateKind::ThumbnailQueue: return registry.contains<video_frame::ThumbnailQueue>();
    case StateKind::PlayerManager: return registry.contains<e2e_player::PlayerManager>();
    case StateKind::RecoverySessionSlot: return registry.contains<e2e::RecoverySessionSlot>();
    case StateKind::SpeechModels: return registry.contains<ai::SpeechModels>();
    case StateKind::GenerationQueue: return registry.contains<subtitle_tools::GenerationQueue>();
    // This is the type in ai, distinct from the one of the same name in media_lib that
    // SemanticRanker asks for above. The two are managed separately, and one can be present
    // without the other.
    case StateKind::SemanticSearch: return registry.contains<ai::SemanticSearch>();
    case StateKind::VaultModeStore: return registry.contains<e2e::VaultModeStore>();
    case StateKind::LanAccessServer: return registry.contains<lib_server::LanAccessServer>();
    case StateKind::WebdavServer: return registry.contains<lan_webdav::WebdavServer>();
  }
  // Reached when kind holds a number that matches no enumerator, for example after a cast from an
  // integer. Such a value is reported as not managed.
  return false;
}

}  // namespace kz::commands
