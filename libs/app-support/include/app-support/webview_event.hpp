// The events the core sends to the web UI: one variant per channel, each with its payload.
// The channel names and the JSON payloads (keys in the order written here) are the contract
// with the UI.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app-support/world_gate.hpp"

namespace kz::app_support {

// Snapshot of an import task.
struct ImportProgress {
  uint64_t revision = 0;
  std::optional<std::string> current_file;
  bool stopping = false;
  bool cancelled = false;
  uint64_t requested_files = 0;
  uint64_t imported_count = 0;
  uint64_t skipped_count = 0;
  uint64_t failed_count = 0;
  uint64_t unprocessed_count = 0;
  std::string task_id;
  uint64_t processed = 0;
  uint64_t total = 0;
  uint64_t processed_bytes = 0;
  uint64_t total_bytes = 0;
  bool done = false;
  std::string stage;
  uint64_t stage_failed = 0;
  uint64_t stage_skipped = 0;
  std::optional<std::string> error;
};

// A folder-delete task.
struct DeleteProgress {
  std::string task_id;
  uint64_t processed = 0;
  uint64_t total = 0;
  bool done = false;
};

// An external volume.
struct Volume {
  int64_t id = 0;
  std::string kind;
  std::string stable_key;
  std::string label;
  std::optional<std::string> last_mount_path;
  bool is_online = false;
  bool is_read_only = false;
  int64_t first_seen_at = 0;
  int64_t last_seen_at = 0;
};

// A volume that has just been mounted.
struct DetectedVolume {
  std::string stable_key;
  std::string label;
  std::string mount_path;
  bool is_registered = false;
};

enum class PlayerStatus { Opening, Playing, Closed, Failed };

// An external player instance.
struct PlayerInstanceMeta {
  std::string instance_id;
  std::string session_id;
  int64_t media_id = 0;
  std::string media_name;
  PlayerStatus status = PlayerStatus::Opening;
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
};

struct ThumbnailProgress {
  uint64_t total = 0;
  uint64_t done = 0;
  uint64_t generated = 0;
  uint64_t without = 0;
  uint64_t cancelled = 0;
};

// A backup counts items (done of total), a claim of copies already in a folder counts files
// (examined of found); `recorded` is the copies the run has recorded so far (copied or claimed).
struct BackupProgress {
  uint64_t done = 0;
  uint64_t total = 0;
  std::string kind = "backup";  // "backup" or "claim"
  uint64_t recorded = 0;
};

struct PreviewFramesProgress {
  int64_t remaining = 0;
  bool active = false;
  bool started = false;
};

enum class VaultLockReason { Sleep, ScreenLocked, Idle, Shortcut };

// Why the vaults were locked.
struct VaultLocked {
  VaultLockReason reason = VaultLockReason::Idle;
};

enum class InstallPhase { Downloading, Verifying, Extracting, Done, Failed, Cancelled };

// Installing a model pack.
struct InstallProgress {
  InstallPhase phase = InstallPhase::Downloading;
  uint64_t done = 0;
  uint64_t total = 0;
  std::optional<std::string> error;
  std::optional<uint64_t> space_needed;
};

enum class SpeechModel { Parakeet, FunAsrNano };

// Installing a speech model: the model, then the keys of `InstallProgress`.
struct SpeechModelInstallProgress {
  SpeechModel model = SpeechModel::Parakeet;
  InstallProgress progress;
};

enum class GenerationPhase { Loading, Transcribing, NoSpeech, Done, AlreadyAttached, Failed, Cancelled };

// A subtitle generation job.
struct GenerationProgress {
  int64_t media_id = 0;
  int64_t resource_id = 0;
  std::string file_name;
  GenerationPhase phase = GenerationPhase::Loading;
  float fraction = 0.0f;  // written as null when not finite
  std::optional<std::string> error;
  std::optional<std::string> same_as;
};

// The semantic index worker.
struct IndexProgress {
  int64_t indexed = 0;
  int64_t total = 0;
  bool indexing = false;
};

struct WebviewEvent {
  struct FolderProgress { ImportProgress payload; };
  struct FolderDeleteProgress { DeleteProgress payload; };
  struct VolumesChanged { std::vector<Volume> payload; };
  struct VolumesDetected { std::vector<DetectedVolume> payload; };
  struct PlayerUpdated { std::vector<PlayerInstanceMeta> payload; };
  struct CoversChanged { std::vector<int64_t> payload; };
  struct ThumbnailProgressChanged { ThumbnailProgress payload; };
  struct BackupProgressChanged { BackupProgress payload; };
  struct PreviewFramesProgressChanged { PreviewFramesProgress payload; };
  struct AutoImported { uint64_t payload = 0; };  // new files added by the automatic import pass
  struct Maintenance { std::optional<Progress> payload; };
  struct VaultLockedEvent { VaultLocked payload; };
  struct SpeechModelProgress { SpeechModelInstallProgress payload; };
  struct SubtitleGenerateProgress { GenerationProgress payload; };
  struct SemanticModelProgress { InstallProgress payload; };
  struct SemanticIndexProgress { IndexProgress payload; };

  using Variant = std::variant<FolderProgress, FolderDeleteProgress, VolumesChanged, VolumesDetected, PlayerUpdated,
                               CoversChanged, ThumbnailProgressChanged, BackupProgressChanged,
                               PreviewFramesProgressChanged, AutoImported, Maintenance, VaultLockedEvent,
                               SpeechModelProgress, SubtitleGenerateProgress, SemanticModelProgress,
                               SemanticIndexProgress>;
  Variant value;
};

// The UI channel of an event, e.g. "media:thumbnail-progress".
std::string_view webview_event_channel(const WebviewEvent& event);

// The event's payload as compact JSON text. Text that is not valid UTF-8 (file names can be
// anything on Linux) is written with U+FFFD in place of the bad bytes.
std::string webview_event_payload(const WebviewEvent& event);

std::string_view player_status_name(PlayerStatus status);
std::string_view vault_lock_reason_name(VaultLockReason reason);
std::string_view install_phase_name(InstallPhase phase);
std::string_view speech_model_name(SpeechModel model);
std::string_view generation_phase_name(GenerationPhase phase);

// JSON of each payload record, keys in the order of the UI contract.
void to_json(nlohmann::ordered_json& j, const ImportProgress& v);
void to_json(nlohmann::ordered_json& j, const DeleteProgress& v);
void to_json(nlohmann::ordered_json& j, const Volume& v);
void to_json(nlohmann::ordered_json& j, const DetectedVolume& v);
void to_json(nlohmann::ordered_json& j, const PlayerInstanceMeta& v);
void to_json(nlohmann::ordered_json& j, const ThumbnailProgress& v);
void to_json(nlohmann::ordered_json& j, const BackupProgress& v);
void to_json(nlohmann::ordered_json& j, const PreviewFramesProgress& v);
void to_json(nlohmann::ordered_json& j, const Progress& v);
void to_json(nlohmann::ordered_json& j, const VaultLocked& v);
void to_json(nlohmann::ordered_json& j, const InstallProgress& v);
void to_json(nlohmann::ordered_json& j, const SpeechModelInstallProgress& v);
void to_json(nlohmann::ordered_json& j, const GenerationProgress& v);
void to_json(nlohmann::ordered_json& j, const IndexProgress& v);

}  // namespace kz::app_support
