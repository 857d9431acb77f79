/*
 * Builds a small media library for a test and gives the test short ways to fill and query it.
 * SetUp opens a database in the test's own folder and creates the endpoints first, because the
 * folder rows and chosen places that follow need their ids. add_item and add_disk_copy write a
 * file and its matching rows, and build_standard_library uses them to make a fixed set of named
 * items. Database calls pass through ok, which turns a failed result into a test failure and
 * carries on with a default value.
 */
#include "media_lib/media/media_test_fixture.hpp"

#include <fstream>

#include <fmt/core.h>

#include "media_lib/chosen_places.hpp"
#include "media_lib/media/dao/asset_dao.hpp"
#include "media_lib/media/dao/endpoint_dao.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib::test {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kKey = kFixtureDatabaseKey;

// Endpoint 1 stores its paths without the leading slash, so "/tmp/t/lib/A" becomes "tmp/t/lib/A".
// A path made only of slashes becomes an empty string.
std::string strip_root(const fs::path& p) {
  std::string s = p.string();
  while (!s.empty() && s.front() == '/') s.erase(0, 1);
  return s;
}

// The check is EXPECT rather than ASSERT because ASSERT can only leave a function that returns
// void. After an error the caller therefore goes on with T{}, such as 0 for an id, and later
// failures in the same test may just follow from the first one.
template <class T>
T ok(sqlite::Result<T> r, std::string_view what) {
  EXPECT_TRUE(r) << what << ": " << (r ? "" : r.error().message);
  // A void result has no value to move out, so this line is dropped at compile time for it. Other
  // types must be default-constructible.
  if constexpr (!std::is_void_v<T>) return r ? std::move(*r) : T{};
}
}  // namespace

void MediaLibraryFixture::SetUp() {
  // This state belongs to the process, not to the fixture, so it is reset before the first
  // next_revision here and again in TearDown.
  test_hooks::reset_process_identity_and_clock();
  auto db = setup_database(DatabaseSetup{dir_ / "data.db", dir_ / "installation.json", true, std::string(kKey)});
  // A fatal check, because everything below dereferences the result.
  ASSERT_TRUE(db) << db.error();
  db_ = *db;
  // Must differ from the default ScopeTag{}, which add_item gives to items outside the vault.
  vault_tag_.fill(0x5A);
  // Creating B creates its parent A as well.
  fs::create_directories(dir_ / "lib/A/B");
  fs::create_directories(dir_ / "Volumes/Disk/media");
  const Revision rev = next_revision();
  const int64_t now = 1000;
  ok(db_->transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    auto disk = insert_storage_endpoint(conn, {"volume", "disk-uuid", "removable", "Disk"}, rev, now);
    if (!disk) return std::unexpected(disk.error());
    disk_endpoint_ = *disk;
    // The binding ties the endpoint to a directory, so that "media" on this disk means
    // Volumes/Disk/media under dir_.
    if (auto b = upsert_endpoint_binding(conn, disk_endpoint_, (dir_ / "Volumes/Disk").string(), now); !b) return b;
    // This endpoint gets no binding, which is what sets it apart from the disk above.
    auto off = insert_storage_endpoint(conn, {"volume", "away-uuid", "removable", "Away"}, rev, now);
    if (!off) return std::unexpected(off.error());
    offline_endpoint_ = *off;
    return {};
  }),
     "endpoints");
  // A parent has to be created before its children: folders_.at throws when the parent's key is
  // not there yet. The key doubles as the folder's name.
  auto folder = [&](const std::string& key, std::optional<std::string> parent, int64_t endpoint, std::string rel) {
    const std::string parent_sql = parent ? std::to_string(folders_.at(*parent)) : "NULL";
    exec(fmt::format("INSERT INTO folders (uuid, parent_id, name, endpoint_id, rel_path, revision_hlc, "
                     "revision_actor_id, created_at_ms, updated_at_ms, import_library_id) VALUES ('{}', {}, '{}', {}, "
                     "'{}', '{}', '{}', 1, 1, 'default')",
                     util::new_uuid(), parent_sql, key, endpoint, rel, rev.hlc, rev.actor_id));
    // Reads back the row just inserted. This relies on a new row getting the highest id and on
    // nothing else adding folders in between.
    folders_[key] = scalar("SELECT max(id) FROM folders");
  };
  // Endpoint 1 is not inserted here, so it has to exist once setup_database is done. Its paths
  // start at the filesystem root, while those of the two removable endpoints start at the endpoint
  // itself.
  folder("A", std::nullopt, 1, strip_root(dir_ / "lib/A"));
  folder("B", std::string("A"), 1, strip_root(dir_ / "lib/A/B"));
  folder("D", std::nullopt, disk_endpoint_, "media");
  folder("O", std::nullopt, offline_endpoint_, "media");
  choose(1, strip_root(dir_ / "lib/A"), dir_ / "lib/A");
  choose(disk_endpoint_, "media", dir_ / "Volumes/Disk/media");
  choose(offline_endpoint_, "media", dir_ / "Volumes/Away/media");
}

void MediaLibraryFixture::choose(int64_t endpoint, const std::string& rel, const fs::path& path) {
  ok(db_->with_connection([&](sqlite::Connection& conn) { return choose_place(conn, endpoint, rel, path); }),
     "choose " + rel);
}

void MediaLibraryFixture::TearDown() {
  // Gives up the fixture's share of the database while dir_ still exists; the directory object
  // lives until the fixture is destroyed.
  db_.reset();
  test_hooks::reset_process_identity_and_clock();
}

// Keys other than "A", "B" and "D" all lead to the last path, so an unknown key is not noticed
// here. add_item meets it later, when folders_.at throws.
fs::path MediaLibraryFixture::folder_path(const std::string& key) const {
  if (key == "A") return dir_ / "lib/A";
  if (key == "B") return dir_ / "lib/A/B";
  if (key == "D") return dir_ / "Volumes/Disk/media";
  return dir_ / "Away/media";
}

void MediaLibraryFixture::exec(const std::string& sql) {
  ok(db_->with_connection([&](sqlite::Connection& c) { return c.exec(sql); }), sql);
}

// Returns -1 when the query yields no value. A failed query also ends in -1, because ok then hands
// back an empty optional, but it has recorded a test failure with the SQL as its label.
int64_t MediaLibraryFixture::scalar(const std::string& sql) {
  auto v = ok(db_->with_connection([&](sqlite::Connection& c) { return c.query_int(sql); }), sql);
  return v.value_or(-1);
}

// The "<null>" marker keeps a missing value apart from a stored empty string.
std::string MediaLibraryFixture::text(const std::string& sql) {
  auto v = ok(db_->with_connection([&](sqlite::Connection& c) { return c.query_text(sql); }), sql);
  return v.value_or("<null>");
}

// A failed step is an error and fails the test, while a step that finds no row is a normal answer
// and gives an empty string. The name is bound, so it needs no quoting.
std::string MediaLibraryFixture::stored_sql(const std::string& name) {
  auto stored = db_->with_connection([&](sqlite::Connection& c) -> sqlite::Result<std::string> {
    auto stmt = c.prepare("SELECT sql FROM sqlite_schema WHERE name = ?");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, name); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row ? stmt->column_string(0) : std::string();
  });
  return ok(std::move(stored), name);
}

int64_t MediaLibraryFixture::ensure_tag(const std::string& name) {
  return ok(ensure_tag_id(*db_, name, normalize_tag_name(name)), name);
}

// The file comes first because its size and modification time go into the rows. One transaction
// then inserts asset, resource, content and location in that order, each later row using ids from
// earlier ones. Tags follow in a transaction of their own. The result is the asset's id, or 0 when
// the asset could not be inserted.
int64_t MediaLibraryFixture::add_item(const ItemSpec& spec) {
  const fs::path dir = folder_path(spec.folder);
  const fs::path file = dir / spec.name;
  int64_t size = 0;
  if (spec.create_file) {
    fs::create_directories(dir);
    // The length depends on the name: "clip 2.mp4" has 10 characters and gives 110 bytes, "clip
    // 10.mp4" gives 111. The temporary stream is closed at the end of this statement, so file_size
    // below sees the full content.
    std::ofstream(file, std::ios::binary) << std::string(100 + spec.name.size(), 'x');
    size = static_cast<int64_t>(fs::file_size(file));
  }
  const ScopeTag scope = spec.vault ? vault_tag_ : ScopeTag{};
  const Revision rev = next_revision();
  const int64_t now = spec.imported_at;
  // A generated hash is not computed from the file's bytes; it only keeps items from sharing a
  // content hash unless a test asks for one.
  const std::string hash = spec.hash.empty() ? util::new_uuid_simple() : spec.hash;
  int64_t item = 0;
  ok(db_->transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    auto a = insert_asset(conn, "default", scope, spec.imported_at, rev, now);
    if (!a) return std::unexpected(a.error());
    item = *a;
    auto r = insert_resource(conn, item, scope, spec.file_type, rev, now);
    if (!r) return std::unexpected(r.error());
    if (auto m = set_asset_master_resource(conn, item, *r, rev, now); !m) return std::unexpected(m.error());
    if (auto n = rename_resource_file_name(conn, *r, spec.name, rev, now); !n) return std::unexpected(n.error());
    if (spec.title) (void)update_asset_title(conn, item, spec.title, rev, now);
    if (spec.description) (void)update_asset_description(conn, item, spec.description, rev, now);
    // A rating of 0 counts as not given and leaves the value from insert_asset in place.
    if (spec.rating) (void)update_asset_rating(conn, item, spec.rating, rev, now);
    auto content = conn.prepare(
        "INSERT INTO contents (scope_tag, hash, byte_size, file_type, captured_at_ms, created_at_ms, updated_at_ms) "
        "VALUES (?, ?, ?, ?, ?, 1, 1) RETURNING id");
    if (!content) return std::unexpected(content.error());
    (void)content->bind_blob(1, scope);
    (void)content->bind(2, hash);
    (void)content->bind(3, size);
    (void)content->bind(4, spec.file_type);
    (void)content->bind(5, spec.captured_at);
    // With RETURNING, this one step both inserts the row and makes its id available.
    auto step = content->step();
    if (!step) return std::unexpected(step.error());
    const int64_t content_id = content->column_int(0);
    // The id is read before this call because a reset statement no longer has a current row. The
    // reset ends the insert, which was not stepped to its end.
    content->reset();
    // The resource was inserted before its content existed, so the link between them is filled in
    // now.
    auto link = conn.prepare("UPDATE asset_resources SET content_id = ?, data = ? WHERE id = ?");
    if (!link) return std::unexpected(link.error());
    if (auto b = link->bind_all(content_id, spec.data_json, *r); !b) return b;
    if (auto x = link->run(); !x) return x;
    NewLocation loc;
    loc.scope_tag = scope;
    loc.resource_id = *r;
    // The endpoint is not derived from the folder. A spec that names folder "D" or "O" has to set
    // the matching endpoint too, as "away.mkv" does.
    loc.endpoint_id = spec.endpoint;
    loc.folder_id = folders_.at(spec.folder);
    loc.file_name = spec.name;
    loc.byte_size = size;
    // Taken from the real file so that row and disk agree; without a file the field keeps its
    // default.
    if (spec.create_file) loc.last_modified_ms = media_file_modified_ms(file)->modified;
    loc.probed_at_ms = now;
    if (auto l = insert_location(conn, loc, rev, now); !l) return std::unexpected(l.error());
    if (spec.hidden) {
      if (auto h = conn.exec("UPDATE assets SET visibility = 'hidden' WHERE id = " + std::to_string(item)); !h) return h;
    }
    return {};
  }),
     spec.name);
  if (!spec.tags.empty()) {
    std::vector<int64_t> tag_ids;
    // ensure_tag goes through db_ rather than an open connection, so the ids are collected before
    // the next transaction starts.
    for (const auto& t : spec.tags) tag_ids.push_back(ensure_tag(t));
    ok(db_->transaction([&](sqlite::Connection& conn) {
      return set_asset_tag_links(conn, item, tag_ids, next_revision(), spec.imported_at);
    }),
       "tags of " + spec.name);
  }
  return item;
}

// Adds a second location to the resource the item already has, so the item then has two copies of
// one master resource. The scope tag stays at its default, which suits items outside the vault.
int64_t MediaLibraryFixture::add_disk_copy(int64_t item_id) {
  const int64_t resource = scalar("SELECT master_resource_id FROM assets WHERE id = " + std::to_string(item_id));
  const std::string name = text("SELECT file_name FROM asset_resources WHERE id = " + std::to_string(resource));
  const fs::path file = folder_path("D") / name;
  // These 11 bytes differ from what add_item wrote, so the two copies can be told apart by content
  // and by size.
  std::ofstream(file, std::ios::binary) << "backup copy";
  const Revision rev = next_revision();
  NewLocation loc;
  loc.resource_id = resource;
  loc.endpoint_id = disk_endpoint_;
  loc.file_name = name;
  // The key is relative to the endpoint: joined to the disk's bound directory it names the file
  // just written. No folder id is set for this copy.
  loc.blob_key = "media/" + name;  // a content-store style backup, not the user's own file
  loc.storage_kind = StorageKind::Managed;
  loc.byte_size = static_cast<int64_t>(fs::file_size(file));
  // A fixed value, not the file's real time as in add_item.
  loc.last_modified_ms = 42;
  loc.probed_at_ms = 1;
  return ok(db_->with_connection([&](sqlite::Connection& c) { return insert_location(c, loc, rev, 1); }), "copy");
}

// Import times rise in steps of 1000 from 1000 to 9000, so sorting by import time gives the order
// of creation.
void MediaLibraryFixture::build_standard_library() {
  // The two clips test ties and name order. They share a rating and were captured 30 minutes apart
  // within one hour, and "clip 10" comes before "clip 2" as plain text but after it by number.
  ids["clip 2.mp4"] = add_item({.name = "clip 2.mp4", .imported_at = 1000, .rating = 50,
                                .captured_at = kDay + 10 * kHour + 15 * 60'000, .tags = {"Travel", "beach"},
                                .data_json = R"({"width":640,"height":480,"duration_ms":1500})"});
  add_disk_copy(ids["clip 2.mp4"]);
  ids["clip 10.mp4"] = add_item({.name = "clip 10.mp4", .imported_at = 2000, .rating = 50,
                                 .captured_at = kDay + 10 * kHour + 45 * 60'000, .tags = {"travel"}});
  ids["photo.jpg"] = add_item({.name = "photo.jpg", .file_type = 1, .folder = "B", .imported_at = 3000, .rating = 80,
                               .title = "Sunset", .description = "at the sea"});
  ids["hidden.png"] = add_item({.name = "hidden.png", .file_type = 1, .imported_at = 4000, .hidden = true});
  ids["vault.mov"] = add_item({.name = "vault.mov", .imported_at = 5000, .tags = {"secret"}, .vault = true});
  // This item has a location on endpoint 1 but no file, with a stored size of 0. "away.mkv" below
  // also lacks a file, but its endpoint has no binding.
  ids["missing.mp3"] = add_item({.name = "missing.mp3", .file_type = 4, .imported_at = 6000, .create_file = false});
  ids["away.mkv"] = add_item({.name = "away.mkv", .folder = "O", .imported_at = 7000, .create_file = false,
                              .endpoint = offline_endpoint_});
  ids["trashed.jpg"] = add_item({.name = "trashed.jpg", .file_type = 1, .imported_at = 8000, .tags = {"old"}});
  exec("UPDATE assets SET trashed_at_ms = 9000 WHERE id = " + std::to_string(ids["trashed.jpg"]));
  ids["sealed.mp4"] = add_item({.name = "sealed.mp4", .imported_at = 9000});
  // Only the location row is changed. The file keeps its plain bytes, so this item shows how the
  // row is treated and cannot be used to test decryption.
  exec("UPDATE locations SET crypto_scheme = 'kzib-v1', storage_kind = 'vault', crypto_location = 'in_place' WHERE "
       "resource_id = (SELECT master_resource_id FROM assets WHERE id = " +
       std::to_string(ids["sealed.mp4"]) + ")");
}

// Keeps the order of the items, so tests can compare sort results as well as membership.
std::vector<int64_t> MediaLibraryFixture::ids_of(const std::vector<MediaItem>& items) const {
  std::vector<int64_t> out;
  for (const auto& m : items) out.push_back(m.id);
  return out;
}

MediaQueryInputs MediaLibraryFixture::inputs() const {
  MediaQueryInputs in;
  in.library_id = "default";
  in.vault = VaultFilter::public_only();
  return in;
}

}  // namespace kz::media_lib::test
