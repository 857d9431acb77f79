// The tag repository: name rules, and every read and write of the tag tables (`tags`,
// `tag_names`, `asset_tags`) that more than one workflow uses. A tag is an identity with one
// canonical name and any number of aliases; items carry tags through link rows. Deletes only
// tombstone. The database enforces no uniqueness here, so the writers below keep one live name
// row per normalised name and one live link per (item, tag) pair by looking before they write,
// inside one BEGIN IMMEDIATE transaction (Database::transaction).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/query_builder.hpp"
#include "media_lib/sync/revision.hpp"

namespace kz::media_lib {

// ---- Names ------------------------------------------------------------------------------

// Trimmed of Unicode white space, then lower-cased with full Unicode case mapping: the form
// stored in tag_names.name_normalized and compared by every lookup.
std::string normalize_tag_name(std::string_view name);
// Trimmed and ASCII-lower-cased, the text is "hidden" or "encrypted": the item states of the
// media filter, never tag names.
bool is_system_tag_name(std::string_view name);

// ---- Records ----------------------------------------------------------------------------

struct TagRow {
  int64_t id = 0;
  std::string name;  // canonical
  std::string name_normalized;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

struct TagWithCount {
  int64_t id = 0;
  std::string name;  // canonical
  int64_t count = 0;
  bool operator==(const TagWithCount&) const = default;
};

struct TagAliasRow {
  int64_t id = 0;
  int64_t tag_id = 0;
  std::string alias;
  std::string alias_normalized;
  int64_t created_at = 0;
};

// ---- Lookups ----------------------------------------------------------------------------
// Where several rows match, the lowest tag id wins.

// The live tag whose live canonical name is `normalized` (an alias does not find it).
sqlite::Result<std::optional<TagRow>> find_tag_by_name(sqlite::Connection& conn, std::string_view normalized);
// The tag of any live name (canonical or alias) equal to `normalized`.
sqlite::Result<std::optional<int64_t>> find_tag_id_by_name(sqlite::Connection& conn, std::string_view normalized);
// Every tag having a live name equal to `normalized`, ascending (the media criteria keep all).
sqlite::Result<std::vector<int64_t>> find_tag_ids_by_name(sqlite::Connection& conn, std::string_view normalized);

// Every live tag with the number of distinct live, untrashed items carrying it, over every
// library. Items outside the vault filter never count; with `show_protected_items` false only
// visible public items count and tags without such items are left out (with it true, tags
// without items are listed with 0). Ordered by count descending, then normalised name.
sqlite::Result<std::vector<TagWithCount>> list_tags_with_counts(sqlite::Connection& conn, bool show_protected_items,
                                                                const VaultFilter& vault);
sqlite::Result<std::vector<TagWithCount>> list_tags_with_counts(Database& db, bool show_protected_items,
                                                                const VaultFilter& vault);

// The tags of a statement's (tag id, counted id) rows: each live tag with its canonical name and
// the number of distinct counted ids, ordered by count descending, then normalised name, then
// id. Tags without rows are kept (with 0) only when `keep_unused`.
sqlite::Result<std::vector<TagWithCount>> count_tags_of_rows(sqlite::Connection& conn, const QueryBuilder& rows,
                                                             bool keep_unused);

// Live links of the tag (items of any state).
sqlite::Result<int64_t> count_tag_assets(sqlite::Connection& conn, int64_t tag_id);

// The live aliases of a tag, by normalised name.
sqlite::Result<std::vector<TagAliasRow>> list_tag_alias_rows(sqlite::Connection& conn, int64_t tag_id);

// ---- Writes -----------------------------------------------------------------------------
// Every write stamps its rows with the given revision and time; `conn` is an open transaction.

// A new user tag with its canonical name; answers the tag id.
sqlite::Result<int64_t> create_tag(sqlite::Connection& conn, std::string_view name, std::string_view normalized,
                                   const Revision& rev, int64_t now_ms);

// The tag of `normalized`, created with the trimmed `name` as canonical name when no live name
// has it. Look-up and creation run in one transaction, so concurrent callers leave one tag.
sqlite::Result<int64_t> ensure_tag_id(Database& db, std::string_view name, std::string_view normalized);

// Tombstones the tag's live links, its live names (aliases too) and the tag.
sqlite::Result<void> delete_tag_rows(sqlite::Connection& conn, int64_t tag_id, const Revision& rev, int64_t now_ms);
// The same in a transaction of its own.
sqlite::Result<void> delete_tag_rows(Database& db, int64_t tag_id);

// Renames the tag canonically named `from_name` to `to_name`, or merges it into the tag of that
// canonical name when one exists (the source's links copied where the target lacks them, then
// the source tombstoned with its names and links). Answers the items affected: the source's
// links for a rename, the links copied for a merge, 0 when the names normalise alike or no tag
// is named `from_name`. One transaction: a crash leaves the tags unmerged or fully merged.
sqlite::Result<int64_t> rename_or_merge_tag(Database& db, std::string_view from_name, std::string_view to_name);

// The host item gains every live tag of the source that it lacks (each new link keeps the
// source link's scope tag). Answers the links added.
sqlite::Result<int64_t> copy_asset_tags_to_host(sqlite::Connection& conn, int64_t host_asset_id,
                                                int64_t source_asset_id, const Revision& rev, int64_t now_ms);

// Makes the item's live links exactly `wanted`: tombstones the others and adds the missing ones,
// reviving the pair's newest earlier link row when there is one. New and revived links take the
// item's scope tag. Run it inside a BEGIN IMMEDIATE transaction.
sqlite::Result<void> set_asset_tag_links(sqlite::Connection& conn, int64_t asset_id,
                                         const std::vector<int64_t>& wanted, const Revision& rev, int64_t now_ms);

// ---- Import tag index -------------------------------------------------------------------

// The tags of one running import that records folders as tags: the folder the import started
// from and the tag id of every normalised folder name met so far. Owned by that import alone.
struct ImportTagIndex {
  std::filesystem::path root;
  std::unordered_map<std::string, int64_t> ids;
};

// The tag ids of `directory`'s folder names: the import root's own name, then every folder
// below the root down to `directory`, in that order (tags created on `conn`, the import's
// transaction, where missing). A directory outside the root, or a root without a name ("/"),
// gives none; blank and reserved folder names are skipped.
sqlite::Result<std::vector<int64_t>> ensure_user_tag(ImportTagIndex& index, sqlite::Connection& conn,
                                                     const std::filesystem::path& directory);

}  // namespace kz::media_lib
