// The kinds of managed state that commands take as state arguments. Which C++ type stands for
// each kind is wired in ipc/state_types.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/state_registry.hpp"

namespace kz::app {

enum class StateKind : uint8_t {
  AppPaths,
  Database,
  ActiveLibrary,
  StartupFailure,
  BusState,
  SessionStore,
  ActiveSessionSlot,
  PlayerManager,
  ThumbnailQueue,
  SpeechModels,
  GenerationQueue,
  SemanticSearch,
  SemanticRanker,
  FileNameConfigStore,
  AutoLockStore,
  EphemeralStore,
  RecoverySessionSlot,
  ClientIdentity,
  CleanupStore,
  VaultModeStore,
  IdentityStore,
  LanAccessServer,
  WebdavServer,
  TaskManager,
  WorldGate,
};

inline constexpr int kStateKindCount = 25;

constexpr std::string_view state_kind_name(StateKind kind) {
  switch (kind) {
    case StateKind::AppPaths: return "AppPaths";
    case StateKind::Database: return "Database";
    case StateKind::ActiveLibrary: return "ActiveLibrary";
    case StateKind::StartupFailure: return "StartupFailure";
    case StateKind::BusState: return "BusState";
    case StateKind::SessionStore: return "SessionStore";
    case StateKind::ActiveSessionSlot: return "ActiveSessionSlot";
    case StateKind::PlayerManager: return "PlayerManager";
    case StateKind::ThumbnailQueue: return "ThumbnailQueue";
    case StateKind::SpeechModels: return "SpeechModels";
    case StateKind::GenerationQueue: return "GenerationQueue";
    case StateKind::SemanticSearch: return "SemanticSearch";
    case StateKind::SemanticRanker: return "SemanticRanker";
    case StateKind::FileNameConfigStore: return "FileNameConfigStore";
    case StateKind::AutoLockStore: return "AutoLockStore";
    case StateKind::EphemeralStore: return "EphemeralStore";
    case StateKind::RecoverySessionSlot: return "RecoverySessionSlot";
    case StateKind::ClientIdentity: return "ClientIdentity";
    case StateKind::CleanupStore: return "CleanupStore";
    case StateKind::VaultModeStore: return "VaultModeStore";
    case StateKind::IdentityStore: return "IdentityStore";
    case StateKind::LanAccessServer: return "LanAccessServer";
    case StateKind::WebdavServer: return "WebdavServer";
    case StateKind::TaskManager: return "TaskManager";
    case StateKind::WorldGate: return "WorldGate";
  }
  return "?";
}

// The argument key a command uses for a state argument when its row names no other; it only
// appears in the "state not managed" rejection.
constexpr std::string_view default_state_key(StateKind kind) {
  switch (kind) {
    case StateKind::AppPaths: return "paths";
    case StateKind::Database: return "pool";
    case StateKind::ActiveLibrary: return "library";
    case StateKind::StartupFailure: return "state";
    case StateKind::BusState: return "bus";
    case StateKind::SessionStore: return "sessions";
    case StateKind::ActiveSessionSlot: return "active";
    case StateKind::PlayerManager: return "players";
    case StateKind::ThumbnailQueue: return "queue";
    case StateKind::SpeechModels: return "models";
    case StateKind::GenerationQueue: return "queue";
    case StateKind::SemanticSearch: return "search";
    case StateKind::SemanticRanker: return "semantic";
    case StateKind::FileNameConfigStore: return "store";
    case StateKind::AutoLockStore: return "store";
    case StateKind::EphemeralStore: return "ephemeral";
    case StateKind::RecoverySessionSlot: return "recovery";
    case StateKind::ClientIdentity: return "identity";
    case StateKind::CleanupStore: return "cleanupStore";
    case StateKind::VaultModeStore: return "modeStore";
    case StateKind::IdentityStore: return "store";
    case StateKind::LanAccessServer: return "state";
    case StateKind::WebdavServer: return "server";
    case StateKind::TaskManager: return "tasks";
    case StateKind::WorldGate: return "gate";
  }
  return "state";
}

// The record bootstrap keeps when preparing the data folder or opening the library database
// failed. Member names are snake_case on the wire.
struct StartupFailure {
  std::string error;
  std::string backup_dir;
  // The database key opens no database in the file (not on the wire): the key is wrong, or the
  // file is damaged or no database of this program; SQLite cannot tell these apart.
  bool key_refused = false;
};

// What a call that needs the library answers when the start could not open it.
inline constexpr std::string_view kLibraryKeyRefused =
    "The library could not be opened: the database key is wrong or the file is damaged.";
inline std::string library_not_opened_message(const StartupFailure& failure) {
  if (failure.key_refused) return std::string(kLibraryKeyRefused);
  return "The library could not be opened: " + failure.error;
}

// The managed form: empty after a normal start.
struct StartupFailureState {
  std::optional<StartupFailure> failure;
};

}  // namespace kz::app
