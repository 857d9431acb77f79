#include "ipc/state_types.hpp"

#include "app_state/active_session.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/client_identity.hpp"
#include "app_state/identity_config.hpp"
#include "app_state/vault_settings.hpp"

// The types the other kinds stand for. The kernel only names them: the registry looks a type up
// without its definition (StateRegistry::contains), so no header of the libraries or areas that
// define them is needed here.
namespace kz::app_support {
class TaskManager;
class WorldGate;
struct BusState;
}  // namespace kz::app_support
namespace kz::e2e_core {
class CleanupStore;
class SessionStore;
}  // namespace kz::e2e_core
namespace kz::e2e_vault {
class EphemeralStore;
}  // namespace kz::e2e_vault
namespace kz::lan_webdav {
class WebdavServer;
}  // namespace kz::lan_webdav
namespace kz::media_lib {
class ActiveLibrary;
class Database;
struct SemanticSearch;
}  // namespace kz::media_lib
namespace kz::ai {
class SemanticSearch;
class SpeechModels;
}  // namespace kz::ai
namespace kz::subtitle_tools {
class GenerationQueue;
}  // namespace kz::subtitle_tools
namespace kz::e2e {
class RecoverySessionSlot;
struct VaultModeStore;
}  // namespace kz::e2e
namespace kz::e2e_player {
class PlayerManager;
}  // namespace kz::e2e_player
namespace kz::lib_server {
class LanAccessServer;
}  // namespace kz::lib_server
namespace kz::video_frame {
struct ThumbnailQueue;
}  // namespace kz::video_frame

namespace kz::commands {

namespace {
template <class T>
std::type_index key() {
  return app::StateRegistry::key_of<T>();
}
}  // namespace

std::type_index state_type(app::StateKind kind) {
  using app::StateKind;
  switch (kind) {
    case StateKind::AppPaths: return key<app::AppPaths>();
    case StateKind::StartupFailure: return key<app::StartupFailureState>();
    case StateKind::ClientIdentity: return key<app::ClientIdentity>();
    case StateKind::BusState: return key<app_support::BusState>();
    case StateKind::TaskManager: return key<app_support::TaskManager>();
    case StateKind::WorldGate: return key<app_support::WorldGate>();
    case StateKind::Database: return key<media_lib::Database>();
    case StateKind::ActiveLibrary: return key<media_lib::ActiveLibrary>();
    case StateKind::SessionStore: return key<e2e_core::SessionStore>();
    case StateKind::CleanupStore: return key<e2e_core::CleanupStore>();
    // The media list's seam over the semantic search until its own state lands.
    case StateKind::SemanticRanker: return key<media_lib::SemanticSearch>();
    case StateKind::FileNameConfigStore: return key<app::FileNameConfigStore>();
    case StateKind::AutoLockStore: return key<app::AutoLockStore>();
    case StateKind::IdentityStore: return key<app::IdentityStore>();
    case StateKind::EphemeralStore: return key<e2e_vault::EphemeralStore>();
    case StateKind::ActiveSessionSlot: return key<app::ActiveSessionSlot>();
    case StateKind::ThumbnailQueue: return key<video_frame::ThumbnailQueue>();
    case StateKind::PlayerManager: return key<e2e_player::PlayerManager>();
    case StateKind::RecoverySessionSlot: return key<e2e::RecoverySessionSlot>();
    case StateKind::SpeechModels: return key<ai::SpeechModels>();
    case StateKind::GenerationQueue: return key<subtitle_tools::GenerationQueue>();
    case StateKind::SemanticSearch: return key<ai::SemanticSearch>();
    case StateKind::VaultModeStore: return key<e2e::VaultModeStore>();
    case StateKind::LanAccessServer: return key<lib_server::LanAccessServer>();
    case StateKind::WebdavServer: return key<lan_webdav::WebdavServer>();
  }
  return key<void>();
}

bool is_managed(const app::StateRegistry& registry, app::StateKind kind) {
  return registry.contains(state_type(kind));
}

}  // namespace kz::commands
