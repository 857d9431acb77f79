// Data access of resources (asset_resources rows): inserts, stamped changes, tombstones,
// lookups and the content detach of encryption.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/resource_role.hpp"
#include "media_lib/sync/revision.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::media_lib {

struct ResourceHost {
  int64_t asset_id = 0;
  bool is_primary = false;
};

// A new alternate resource of the item; answers its id.
sqlite::Result<int64_t> insert_resource(sqlite::Connection& conn, int64_t asset_id, const ScopeTag& scope_tag,
                                        int64_t file_type, const Revision& rev, int64_t now_ms);

sqlite::Result<int64_t> move_resource_to_asset(sqlite::Connection& conn, int64_t resource_id, int64_t asset_id,
                                               const Revision& rev, int64_t now_ms);
sqlite::Result<int64_t> move_all_resources_to_asset(sqlite::Connection& conn, int64_t from_asset_id,
                                                    int64_t to_asset_id, const Revision& rev, int64_t now_ms);
sqlite::Result<int64_t> set_resource_original_format(sqlite::Connection& conn, int64_t resource_id,
                                                     std::optional<int64_t> code, const Revision& rev, int64_t now_ms);
sqlite::Result<int64_t> rename_resource_file_name(sqlite::Connection& conn, int64_t resource_id,
                                                  const std::optional<std::string>& file_name, const Revision& rev,
                                                  int64_t now_ms);
sqlite::Result<int64_t> demote_asset_role(sqlite::Connection& conn, int64_t asset_id, const Revision& rev,
                                          int64_t now_ms);
sqlite::Result<void> tombstone_resource(sqlite::Connection& conn, int64_t resource_id, const Revision& rev,
                                        int64_t now_ms);
sqlite::Result<void> tombstone_resource_locations(sqlite::Connection& conn, int64_t resource_id, const Revision& rev,
                                                  int64_t now_ms);

sqlite::Result<MediaItem> set_media_thumbnail(Database& db, int64_t asset_id, std::string_view thumb_rel);
sqlite::Result<void> clear_master_thumbnails(Database& db, std::span<const int64_t> asset_ids);

sqlite::Result<std::optional<ResourceHost>> get_resource_host(sqlite::Connection& conn, int64_t resource_id);
sqlite::Result<std::optional<ResourceRole>> get_resource_role(sqlite::Connection& conn, int64_t resource_id);
sqlite::Result<std::optional<int64_t>> find_fallback_presentable_resource(sqlite::Connection& conn, int64_t asset_id,
                                                                          int64_t excluded_resource_id);

// Copies a resource's content facts onto it, cuts the content link and drops the content row
// when nothing else uses it (vault facts must not stay readable in public rows).
sqlite::Result<void> detach_content_on_encrypt(sqlite::Connection& conn, int64_t resource_id, int64_t now_ms);

// "json_patch(COALESCE(a, '{}'), COALESCE(b, '{}'))".
std::string json_patch_sql(std::string_view a, std::string_view b);

}  // namespace kz::media_lib
