// The detail of one medium: the item, each format (resource) through its visible copy with all
// its copies, what removing it would do to its file, its technical facts, and the item's own
// capture-time override. Also the short list of formats for pickers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/resource_removal_service.hpp"
#include "media_lib/media/resource_role.hpp"
#include "media_lib/media/service_result.hpp"

namespace kz::media_lib {

struct MediaCopy {
  int64_t location_id = 0;
  int64_t resource_id = 0;  // not serialised
  int64_t endpoint_id = 0;
  std::optional<std::string> endpoint_label;
  std::optional<std::string> endpoint_kind;
  std::optional<std::string> storage_host;
  std::string availability;
  std::optional<int64_t> last_checked_at_ms;
  std::string path;
  std::optional<std::string> user_visible_path;
  int64_t byte_size = 0;
  std::optional<int64_t> verified_at_ms;
  std::optional<bool> verified_hash_ok;
};

struct MediaTechnical {
  std::optional<std::string> hash;
  std::optional<int64_t> byte_size;
  std::optional<int64_t> mime_type;
  std::optional<int64_t> file_type;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<int64_t> duration_ms;
  std::optional<int64_t> captured_at;
  std::optional<int64_t> captured_offset_min;
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  std::optional<std::string> video_codec;
  std::optional<std::string> audio_codec;
  std::optional<int64_t> bitrate;
  std::optional<double> frame_rate;
};

struct MediaResource {
  int64_t resource_id = 0;
  int64_t location_id = 0;
  ResourceRole role = ResourceRole::alternate();
  bool is_primary = false;
  int64_t shared_with = 0;
  int64_t shared_in_trash = 0;
  std::optional<std::string> title;
  int64_t rating = 0;
  std::string file_name;
  std::string disk_name;
  std::string path;
  std::optional<std::string> folder_rel_path;
  std::string storage_kind;
  bool is_encrypted = false;
  std::optional<std::string> crypto_scheme;
  int64_t byte_size = 0;
  std::optional<int64_t> last_modified;
  int64_t endpoint_id = 0;
  std::optional<std::string> endpoint_label;
  std::optional<std::string> endpoint_kind;
  std::string availability;
  std::optional<int64_t> mime_type;
  std::optional<int64_t> file_type;
  std::optional<std::string> content_hash;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<std::string> thumb_rel;
  std::vector<MediaCopy> copies;
  ResourceRemoval removal = ResourceRemoval::Choose;
  std::optional<MediaTechnical> technical;
};

struct MediaDetail {
  MediaItem item;
  std::vector<MediaResource> resources;
  std::optional<int64_t> captured_at_override;
};

// The host of an endpoint's network source ("//nas.local/media" -> "nas.local",
// "//smb://files.local/share" -> "files.local"); none without the leading "//" or a host.
std::optional<std::string> storage_host(const std::optional<std::string>& network_source);

// The item as the open library and vault filter show it; a missing, tombstoned, other-library or
// locked-vault item is an io not-found failure ("media id N was not found").
SvcResult<MediaDetail> get_media_detail(Database& db, int64_t item_id, const VaultFilter& vault,
                                        std::string_view library_id);

struct MediaResourceSummary {
  int64_t resource_id = 0;
  std::string file_name;
  ResourceRole role = ResourceRole::alternate();
  bool is_primary = false;
  bool is_encrypted = false;
};
// The formats of a live item that have a visible copy, primary first; [] for an id without a
// live item. The open library, the vault scope and the app trash are not consulted: a picker
// only ever asks for an item it already shows, and the list reveals no more than its formats.
SvcResult<std::vector<MediaResourceSummary>> list_media_resources(Database& db, int64_t item_id);

nlohmann::ordered_json media_detail_to_json(const MediaDetail& detail);
nlohmann::ordered_json media_resource_summary_to_json(const MediaResourceSummary& summary);

}  // namespace kz::media_lib
