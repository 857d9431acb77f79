// What a user-facing query may show: the open library, public rows plus the open vault,
// and the current container of the media grid. Each piece is a SQL fragment appended to a
// QueryBuilder; every "?" of a fragment is bound in the order the fragments are appended.
// Ids of folders and collections are written as decimal literals; everything else is bound.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media_lib/database.hpp"
#include "media_lib/query_builder.hpp"

namespace kz::app {
class StateRegistry;
}

namespace kz::media_lib {

// The scope tag of public rows (16 zero bytes), always written as this literal.
inline constexpr std::string_view kPublicScopeLiteral = "X'00000000000000000000000000000000'";

using ScopeTag = std::array<uint8_t, 16>;

// "<alias>.visibility = 'visible' AND <alias>.scope_tag = X'00..00'" (no leading AND).
std::string public_visible_predicate(std::string_view alias);

// ---- LibraryScope ---------------------------------------------------------------------

// " AND <prefix>library_id = ?" with the library id bound.
void push_library_filter(std::string_view library_id, QueryBuilder& builder, std::string_view prefix);

// The rows of the open library only: a copy of the ActiveLibrary id taken when built.
struct LibraryScope {
  std::string library_id;

  static LibraryScope of(const ActiveLibrary& active) { return LibraryScope{active.get()}; }
  void push(QueryBuilder& builder, std::string_view prefix) const { push_library_filter(library_id, builder, prefix); }
};

// ---- VaultFilter ------------------------------------------------------------------------

struct VaultFilter {
  enum class Kind : uint8_t { Unrestricted, PublicOnly, PublicAndVault };
  Kind kind = Kind::PublicOnly;
  ScopeTag tag{};  // PublicAndVault only

  static VaultFilter unrestricted() { return {Kind::Unrestricted, {}}; }
  static VaultFilter public_only() { return {Kind::PublicOnly, {}}; }
  static VaultFilter public_and_vault(const ScopeTag& tag) { return {Kind::PublicAndVault, tag}; }
  bool operator==(const VaultFilter&) const = default;
};

// Unrestricted: nothing. PublicOnly: " AND <prefix>scope_tag = X'00..00'". PublicAndVault:
// " AND <prefix>scope_tag IN (X'00..00', ?)" with the tag bound as a 16-byte blob.
void push_vault_scope_filter(const VaultFilter& filter, QueryBuilder& builder, std::string_view prefix);

// What the vault filter needs of the vault session state, as plain operations (the vault
// services provide them): the open session's id, the key of a live session (none when it
// is absent or expired), and the scope tag derived from a vault key (none on failure).
struct VaultSessionView {
  std::function<std::optional<std::string>()> active_session_id;
  std::function<std::optional<std::vector<uint8_t>>(std::string_view session_id)> session_key;
  std::function<std::optional<ScopeTag>(std::span<const uint8_t> key)> scope_tag_for_key;
};

// The filter of the current moment: the open vault's rows besides the public ones, or
// PublicOnly whenever any piece is missing or unusable. Never Unrestricted.
VaultFilter vault_filter_for_session(const VaultSessionView& sessions);
// The same through the managed session view; PublicOnly when no vault services are managed.
VaultFilter vault_filter(const app::StateRegistry& states);

// ---- BrowseScope ------------------------------------------------------------------------

struct BrowseScope {
  enum class Kind : uint8_t { Everything, FolderSubtree, Collection };
  Kind kind = Kind::Everything;
  std::vector<int64_t> folder_ids;         // FolderSubtree
  std::optional<int64_t> collection_id;    // Collection: present only for a live collection of the library

  static BrowseScope everything() { return {}; }
  static BrowseScope folder_subtree(std::vector<int64_t> ids) { return {Kind::FolderSubtree, std::move(ids), {}}; }
  static BrowseScope collection(std::optional<int64_t> id) { return {Kind::Collection, {}, id}; }
};

// The collection wins when both ids are given; a container gives the folder and all its
// live descendants. Database errors are returned unchanged.
sqlite::Result<BrowseScope> resolve_browse_scope(sqlite::Connection& conn, std::optional<int64_t> container_id,
                                                 std::optional<int64_t> collection_id, std::string_view library_id);
sqlite::Result<BrowseScope> resolve_browse_scope(Database& db, std::optional<int64_t> container_id,
                                                 std::optional<int64_t> collection_id, std::string_view library_id);

// The collection join (appended right after FROM), empty for other scopes.
std::string browse_scope_join(const BrowseScope& scope);

// The scope's WHERE predicate over the visible copy `l`.
void push_id_list(const BrowseScope& scope, QueryBuilder& builder);

// "WITH RECURSIVE library_folders(id, parent_id) AS (...) ": the folders of a library's
// folder tree; binds the library id twice. Items outside `vault` do not make a folder part of
// the tree. `from_folder_sums` reads the folders holding the items' copies from the library
// folders listing table (which the caller made sure is there) instead of from every copy.
void push_library_folders_cte(QueryBuilder& builder, std::string_view library_id, bool hide_protected,
                              const VaultFilter& vault = VaultFilter::unrestricted(), bool from_folder_sums = false);

}  // namespace kz::media_lib
