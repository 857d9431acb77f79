/*
 * Answers, for a state kind chosen at run time, whether the registry holds an object of the
 * matching C++ type. The switch turns the enum value into the compile-time type that the
 * registry's lookup needs; kinds with no lookup of their own answer false whatever the registry
 * holds.
 */
#include "app/managed_state.hpp"

#include "app/app_paths.hpp"
#include "app/client_identity.hpp"

namespace kz::app {

bool is_managed(const StateRegistry& registry, StateKind kind) {
  switch (kind) {
    case StateKind::AppPaths: return registry.contains<AppPaths>();
    case StateKind::StartupFailure: return registry.contains<StartupFailureState>();
    case StateKind::ClientIdentity: return registry.contains<ClientIdentity>();
    // Kinds whose types are not part of this build yet: they cannot have been registered.
    case StateKind::Database:
    case StateKind::ActiveLibrary:
    case StateKind::BusState:
    case StateKind::SessionStore:
    case StateKind::ActiveSessionSlot:
    case StateKind::PlayerManager:
    case StateKind::ThumbnailQueue:
    case StateKind::SpeechModels:
    case StateKind::GenerationQueue:
    case StateKind::SemanticSearch:
    case StateKind::SemanticRanker:
    case StateKind::FileNameConfigStore:
    case StateKind::AutoLockStore:
    case StateKind::EphemeralStore:
    case StateKind::RecoverySessionSlot:
    case StateKind::CleanupStore:
    case StateKind::VaultModeStore:
    case StateKind::IdentityStore:
    case StateKind::LanAccessServer:
    case StateKind::WebdavServer:
    case StateKind::TaskManager:
    case StateKind::WorldGate:
      return false;
  }
  // Reached only by a value no case names. The switch has no default, so compilers that check enum
  // switches can point out a kind left out.
  return false;
}

}  // namespace kz::app
