// The subtitle files attached to an item: its sidecar resources named .srt or .vtt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"

namespace kz::subtitle_tools {

struct SubtitleTrack {
  int64_t resource_id = 0;
  std::string label;  // the resource's title trimmed, else its file name
  bool operator==(const SubtitleTrack&) const = default;
};

// Lower-cased, the name ends in ".srt" or ".vtt".
bool is_subtitle_file_name(std::string_view name);

// The item's subtitle tracks by resource id; none for an unknown item or one the vault filter
// hides. Trashed items still list theirs.
sqlite::Result<std::vector<SubtitleTrack>> list_media_subtitles(media_lib::Database& db, int64_t media_id,
                                                                const media_lib::VaultFilter& vault);

// [{"resourceId": .., "label": ..}, ...]
std::string subtitle_tracks_json(const std::vector<SubtitleTrack>& tracks);

}  // namespace kz::subtitle_tools
