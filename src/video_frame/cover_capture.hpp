// Making a chosen moment of a video the medium's cover: the frame is rendered into a private work
// folder, stored in the library as the medium's poster (into the vault for a vault medium), and
// swapped into the existing poster resource, whose old file is disposed of as the user chose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media_lib/media/attach_resources.hpp"
#include "media_lib/media/resource_removal_service.hpp"

namespace kz::app {
class ActiveSessionSlot;
}

namespace kz::video_frame {

inline constexpr std::string_view kCaptureLockedVaultText =
    "vault must be unlocked to capture a cover for encrypted media";
// Stage names that prefix workflow failures.
inline constexpr std::string_view kStagePrepare = "prepare";
inline constexpr std::string_view kStageDecrypt = "decrypt to temp preview";
inline constexpr std::string_view kStageGenerate = "generate cover";

// The user's answer to "the medium already has a cover".
struct ReplaceCover {
  bool delete_old_file = false;
};

struct CaptureCoverRequest {
  int64_t media_id = 0;
  std::optional<double> time_sec;       // none: the frame generator picks the frame
  std::optional<ReplaceCover> replace;  // none: the caller has not decided yet
};

struct CaptureCoverResponse {
  enum class Status { CoverExists, Done };
  Status status = Status::Done;
  media_lib::ResourceRemoval removal = media_lib::ResourceRemoval::Library;  // CoverExists
  media_lib::MediaItem item;                                                 // Done
  bool old_file_kept = false;                                                // Done
};

struct CaptureEnv {
  media_lib::AttachEnv attach;
  std::shared_ptr<app::ActiveSessionSlot> active;
};

// "<title or name stem or 'video'> cover.jpg", with '/', '\', ':' and NUL made '_'.
std::string cover_output_name(const media_lib::MediaItem& item);

// The whole capture. Blocking (files, frames, database): run it on the blocking pool.
media_lib::ApiResult<CaptureCoverResponse> capture_cover(const CaptureEnv& env, const CaptureCoverRequest& request);

}  // namespace kz::video_frame
