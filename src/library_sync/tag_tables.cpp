// Tags (adopted by their canonical name within a scope), tag names (adopted by their
// normalised form within a scope) and item tags (adopted by item and tag).
#include "library_sync/handler_support.hpp"
#include "library_sync/handlers.hpp"

namespace kz::library_sync {
namespace {

// The keys follow the order of the SELECT's columns after the scope tag, so a change to one list
// needs the same change in the other; the two other key lists below pair up the same way.
constexpr std::string_view kTagKeys[] = {"kind", "color", "canonical", "created_at_ms", "updated_at_ms"};
constexpr std::string_view kTagNameKeys[] = {"tag_uuid",     "name",          "name_normalized",
                                             "is_canonical", "created_at_ms", "updated_at_ms"};
constexpr std::string_view kAssetTagKeys[] = {"asset_uuid", "tag_uuid", "created_at_ms", "updated_at_ms"};
// The uuid under each of these keys names a row of another table. apply_data turns it into a local
// id through that table's map in the context.
constexpr detail::Reference kTagNameRefs[] = {{Table::Tags, "tag_uuid"}};
constexpr detail::Reference kAssetTagRefs[] = {{Table::Assets, "asset_uuid"}, {Table::Tags, "tag_uuid"}};

// "canonical" is the normalised form of one of the tag's canonical names: a live one before
// a tombstone, then the newest.
class TagsTable final : public detail::ShapedTable {
 public:
  // The canonical column is NULL for a tag without any canonical name, which is why apply_data
  // reads it as optional. A comparison yields 1 or 0 in SQLite, so DESC on "deleted_hlc IS NULL"
  // puts live names first.
  TagsTable()
      : ShapedTable({Table::Tags, true, true, kTagKeys},
                    "SELECT t.uuid, t.revision_hlc, t.revision_actor_id, t.deleted_hlc, lower(hex(t.scope_tag)), "
                    "t.kind, t.color, (SELECT n.name_normalized FROM tag_names n WHERE n.tag_id = t.id AND "
                    "n.is_canonical = 1 ORDER BY (n.deleted_hlc IS NULL) DESC, n.revision_hlc DESC LIMIT 1), "
                    "t.created_at_ms, t.updated_at_ms FROM tags t WHERE t.uuid IN ") {}

 private:
  // Gives merge_by_revision three ways to treat the row: update a local tag, find one to adopt, or
  // insert a new one. Two maps in the context carry knowledge between rows of one snapshot:
  // canonical_tags leads from a scoped name to a local id, merged_tags from a local id to the
  // scoped name its row gave it.
  sqlite::Result<ApplyOutcome> apply_data(MergeContext& context, const SyncRow& row, DataReader& r) const override {
    const std::string kind = r.text("kind");
    const auto color = r.optional_text("color");
    const auto canonical = r.optional_text("canonical");
    const auto times = read_times(row, r);
    if (!times) return ApplyOutcome::Skipped;
    const std::string scope_tag = detail::scope_text(row);
    // Only a live tag with a canonical name is matched by it; the key is (scope, name).
    const bool matchable = !row.deleted_hlc && canonical;
    // With scope "ab12" and name "red" the key is "ab12:red". The scope is hexadecimal text, so a
    // colon inside a name cannot make two different pairs share a key. A real key has at least its
    // colon, which leaves the empty string free to mean "no live canonical name".
    const std::string canonical_key = matchable ? scope_tag + ":" + *canonical : std::string();

    // The statement sets neither uuid nor created_at_ms: an adopted tag keeps its local uuid and
    // creation time, and later rows reach it by the snapshot's uuid through the map. The values
    // stop one short of the placeholders, the last of which is the row id.
    auto outcome = detail::merge_by_revision(
        context, row,
        detail::update_by(context,
                          "UPDATE tags SET scope_tag = unhex(?), kind = ?, color = ?, revision_hlc "
                          "= ?, revision_actor_id = ?, deleted_hlc = ?, updated_at_ms = ? WHERE id "
                          "= ?",
                          scope_tag, kind, color, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc,
                          times->updated),
        [&]() -> sqlite::Result<std::optional<int64_t>> {
          if (!matchable) return std::nullopt;
          // Two snapshot tags with one canonical name become one local tag even though
          // their names are merged only after every tag.
          if (auto seen = context.canonical_tags.find(canonical_key); seen != context.canonical_tags.end()) {
            // This answer must come before the query, which reads tag_names and so cannot see the
            // name of a tag inserted moments ago.
            return seen->second;
          }
          // A local tag a row of this snapshot was merged into has the name the snapshot gives
          // that row, whatever its local names say until its names are merged.
          auto named_alike = [&](int64_t id) {
            // Suppose local tag 7 is still called "red" in tag_names, but a snapshot row named
            // "blue" was merged into it. A later row named "red" finds 7 by the query and must not
            // take it, or two distinct tags would collapse into one. Tags not yet merged, or
            // merged with an empty key, stay eligible.
            auto merged = context.merged_tags.find(id);
            return merged == context.merged_tags.end() || merged->second.empty() || merged->second == canonical_key;
          };
          auto local = detail::adoptable_id(context, named_alike,
                                            "SELECT n.tag_id, t.uuid FROM tag_names n JOIN tags t ON t.id = n.tag_id "
                                            "WHERE n.is_canonical = 1 AND n.deleted_hlc IS NULL AND t.deleted_hlc IS "
                                            "NULL AND n.scope_tag = unhex(?) AND n.name_normalized = ? ORDER BY t.id",
                                            scope_tag, *canonical);
          // Only a hit is remembered. An error or an empty result leaves the map as it was, and
          // the insert below then records the new id.
          if (local && *local) context.canonical_tags.emplace(canonical_key, **local);
          return local;
        },
        [&] {
          auto id = detail::insert_returning_id(
              context,
              "INSERT INTO tags (uuid, scope_tag, parent_id, kind, color, revision_hlc, revision_actor_id, "
              "deleted_hlc, created_at_ms, updated_at_ms) VALUES (?, unhex(?), NULL, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
              row.key, scope_tag, kind, color, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc,
              times->created, times->updated);
          // The new tag has no tag_names row yet, so this entry is what lets a second snapshot tag
          // of the same name find it.
          if (id && matchable) context.canonical_tags.emplace(canonical_key, *id);
          return id;
        });
    // A failed, skipped or deferred row has not settled the tag's name, so it must leave no entry
    // that would turn away later rows.
    if (outcome && *outcome != ApplyOutcome::Skipped && *outcome != ApplyOutcome::Deferred) {
      const IdMap& tags = context.map(Table::Tags);
      // emplace keeps the first key: when a second row lands on the same local tag, the name
      // recorded for it does not change. A tombstone or nameless tag records the empty key.
      if (auto merged = tags.find(row.key); merged != tags.end()) context.merged_tags.emplace(merged->second, canonical_key);
    }
    return outcome;
  }
};

// Names point at their tag by local id, so a name can be applied only once its tag is in the tags
// map. Adoption ignores which tag holds the name, and the update rewrites tag_id, so an adopted
// name can move to another tag.
class TagNamesTable final : public detail::ShapedTable {
 public:
  TagNamesTable()
      : ShapedTable({Table::TagNames, true, true, kTagNameKeys, kTagNameRefs},
                    "SELECT n.uuid, n.revision_hlc, n.revision_actor_id, n.deleted_hlc, lower(hex(n.scope_tag)), "
                    "t.uuid, n.name, n.name_normalized, n.is_canonical, n.created_at_ms, n.updated_at_ms FROM "
                    "tag_names n JOIN tags t ON t.id = n.tag_id WHERE n.uuid IN ") {}

 private:
  sqlite::Result<ApplyOutcome> apply_data(MergeContext& context, const SyncRow& row, DataReader& r) const override {
    const std::string tag_uuid = r.text("tag_uuid");
    const std::string name = r.text("name");
    const std::string normalized = r.text("name_normalized");
    const int64_t is_canonical = r.integer("is_canonical");
    const auto times = read_times(row, r);
    if (!times) return ApplyOutcome::Skipped;
    const IdMap& tags = context.map(Table::Tags);
    auto tag = tags.find(tag_uuid);
    // Without a local tag there is no id to store in tag_id, so the row is skipped before anything
    // is written.
    if (tag == tags.end()) return ApplyOutcome::Skipped;
    const int64_t tag_id = tag->second;
    const std::string scope_tag = detail::scope_text(row);

    return detail::merge_by_revision(
        context, row,
        detail::update_by(context,
                          "UPDATE tag_names SET scope_tag = unhex(?), tag_id = ?, name = ?, "
                          "name_normalized = ?, is_canonical = ?, revision_hlc = ?, "
                          "revision_actor_id = ?, deleted_hlc = ?, updated_at_ms = ? WHERE id = ?",
                          scope_tag, tag_id, name, normalized, is_canonical, *row.revision_hlc, *row.revision_actor_id,
                          row.deleted_hlc, times->updated),
        // A live name with the same normalised form in the scope, of any tag, is this name.
        [&]() -> sqlite::Result<std::optional<int64_t>> {
          // A tombstone adopts nothing. Otherwise the deletion of one name could be written over a
          // live local name that merely has the same normalised form.
          if (row.deleted_hlc) return std::nullopt;
          return detail::adoptable_id(context, detail::any_id,
                                      "SELECT id, uuid FROM tag_names WHERE deleted_hlc IS NULL AND scope_tag = "
                                      "unhex(?) AND name_normalized = ? ORDER BY id",
                                      scope_tag, normalized);
        },
        detail::insert_by(
            context,
            "INSERT INTO tag_names (uuid, scope_tag, tag_id, name, name_normalized, is_canonical, revision_hlc, "
            "revision_actor_id, deleted_hlc, created_at_ms, updated_at_ms) VALUES (?, unhex(?), ?, ?, ?, ?, ?, ?, ?, "
            "?, ?) RETURNING id",
            row.key, scope_tag, tag_id, name, normalized, is_canonical, *row.revision_hlc, *row.revision_actor_id,
            row.deleted_hlc, times->created, times->updated));
  }
};

// A link is identified by its asset and tag rather than by its uuid, so two devices that tagged
// the same item separately end up with one row.
class AssetTagsTable final : public detail::ShapedTable {
 public:
  AssetTagsTable()
      : ShapedTable({Table::AssetTags, true, true, kAssetTagKeys, kAssetTagRefs},
                    "SELECT x.uuid, x.revision_hlc, x.revision_actor_id, x.deleted_hlc, lower(hex(x.scope_tag)), "
                    "a.uuid, t.uuid, x.created_at_ms, x.updated_at_ms FROM asset_tags x JOIN assets a ON a.id = "
                    "x.asset_id JOIN tags t ON t.id = x.tag_id WHERE x.uuid IN ") {}

 private:
  sqlite::Result<ApplyOutcome> apply_data(MergeContext& context, const SyncRow& row, DataReader& r) const override {
    const std::string asset_uuid = r.text("asset_uuid");
    const std::string tag_uuid = r.text("tag_uuid");
    const auto times = read_times(row, r);
    if (!times) return ApplyOutcome::Skipped;
    const IdMap& assets = context.map(Table::Assets);
    const IdMap& tags = context.map(Table::Tags);
    auto asset = assets.find(asset_uuid);
    auto tag = tags.find(tag_uuid);
    // Both ends must have local ids, since the lookup and the insert below use them.
    if (asset == assets.end() || tag == tags.end()) return ApplyOutcome::Skipped;
    const int64_t asset_id = asset->second;
    const int64_t tag_id = tag->second;
    const std::string scope_tag = detail::scope_text(row);

    // The link of the same item and tag is this link, tombstone or not: it is mapped first,
    // so the stamp test below decides between the two.
    IdMap& links = context.map(Table::AssetTags);
    // A uuid that is already mapped keeps its row, and the search by pair is not run.
    if (!links.contains(row.key)) {
      // Should the pair have several rows, a live one wins even over a newer tombstone: live at
      // revision 5 is chosen before deleted at revision 9. Revision decides only among rows of
      // equal state.
      auto local = detail::query_id(context,
                                    "SELECT id FROM asset_tags WHERE asset_id = ? AND tag_id = ? ORDER BY (deleted_hlc "
                                    "IS NULL) DESC, revision_hlc DESC LIMIT 1",
                                    asset_id, tag_id);
      // A failed query ends the row here, while an empty result is no error and leaves the link
      // unmapped, to be inserted.
      if (!local) return std::unexpected(local.error());
      if (*local) links.emplace(row.key, **local);
    }
    // Adoption is switched off because the search above has already done its work. A link found
    // there has this asset and tag, so the update sets neither column.
    return detail::merge_by_revision(
        context, row,
        detail::update_by(context,
                          "UPDATE asset_tags SET scope_tag = unhex(?), revision_hlc = ?, "
                          "revision_actor_id = ?, deleted_hlc = ?, updated_at_ms = ? WHERE id = ?",
                          scope_tag, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc, times->updated),
        detail::no_adoption,
        detail::insert_by(
            context,
            "INSERT INTO asset_tags (uuid, scope_tag, asset_id, tag_id, revision_hlc, revision_actor_id, "
            "deleted_hlc, created_at_ms, updated_at_ms) VALUES (?, unhex(?), ?, ?, ?, ?, ?, ?, ?) RETURNING id",
            row.key, scope_tag, asset_id, tag_id, *row.revision_hlc, *row.revision_actor_id, row.deleted_hlc,
            times->created, times->updated));
  }
};

}  // namespace

// The handler classes are local to this file, and these functions hand them out as the common
// SyncTable interface.
const SyncTable& tags_table() { return detail::the_handler<TagsTable>(); }
const SyncTable& tag_names_table() { return detail::the_handler<TagNamesTable>(); }
const SyncTable& asset_tags_table() { return detail::the_handler<AssetTagsTable>(); }

}  // namespace kz::library_sync
