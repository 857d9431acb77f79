// The follow-up of an import: thumbnails and then preview frames for the new items, queued in
// chunks of four and waited for, with the task's progress running on until they are done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app-support/cancellation.hpp"

namespace kz::app_support {
struct BusState;
}

namespace kz::media_lib {

class Database;
class ThumbnailQueue;

inline constexpr std::string_view kImportThumbnailsSetting = "app.importThumbnails";
inline constexpr std::string_view kImportPreviewFramesSetting = "app.importPreviewFrames";
inline constexpr std::string_view kImportProcessingStoppedText = "Import processing stopped";
inline constexpr size_t kFollowupChunkSize = 4;

struct FollowupSettings {
  bool thumbnails = true;
  bool preview_frames = true;
};
// A missing entry, one that is not a boolean, or a settings file that cannot be read: on.
FollowupSettings read_followup_settings(const std::optional<std::filesystem::path>& settings_file);

struct FollowupCounters {
  uint64_t total = 0;
  uint64_t processed = 0;
  uint64_t failed = 0;
  uint64_t skipped = 0;
};

struct FollowupSummary {
  uint64_t failed = 0;
  uint64_t skipped = 0;
  bool cancelled = false;
  std::optional<std::string> error;
};

struct FollowupContext {
  Database* db = nullptr;
  ThumbnailQueue* queue = nullptr;  // null: nothing is queued
  const app_support::BusState* bus = nullptr;
  std::optional<std::filesystem::path> settings_file;
  // Ends the waits for answers (the worker is being dropped); a stop only acts between chunks.
  app_support::CancellationToken shutdown;
};

// Publishes an import-progress record of the stage when there is a task id and a bus.
void publish_followup_progress(const app_support::BusState* bus, const std::optional<std::string>& task_id,
                               std::string_view stage, const FollowupCounters& counters, bool done,
                               std::optional<std::string> error);

FollowupSummary run_import_followup(const FollowupContext& context, const std::optional<std::string>& task_id,
                                    const app_support::CancellationToken& stop, std::span<const int64_t> item_ids);

}  // namespace kz::media_lib
