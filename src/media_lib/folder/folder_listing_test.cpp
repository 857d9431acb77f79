#include "media_lib/folder/folder_listing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "ipc/command_table.hpp"
#include "media_lib/folder/folder_test_fixture.hpp"
#include "media_lib/listing_indexes.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
using commands::Json;

class FolderListingTest : public FolderFixture {
 protected:
  void SetUp() override {
    FolderFixture::SetUp();
    build_standard_library();
    states_->manage(db_);
    states_->manage(std::make_shared<ActiveLibrary>("default"));
  }

  // find_all through its body: "name:itemCount" of each folder in answer order.
  std::vector<std::string> find_all(const std::string& args) {
    const Json payload = Json::parse(args);
    commands::Call call(commands::command_table()[*commands::match_command("find_all")], states_, payload);
    auto out = find_all_body(call);
    EXPECT_TRUE(out) << (out ? "" : out.error().value().dump());
    std::vector<std::string> names;
    if (!out) return names;
    for (const auto& f : *out) names.push_back(f["name"].get<std::string>() + ":" + std::to_string(f["itemCount"].get<int64_t>()));
    last_ = *out;
    return names;
  }

  void open_vault() {
    const ScopeTag tag = vault_tag_;
    states_->manage(std::make_shared<VaultSessionView>(VaultSessionView{
        [] { return std::optional<std::string>("session"); },
        [](std::string_view) { return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(32, 7)); },
        [tag](std::span<const uint8_t>) { return std::optional<ScopeTag>(tag); }}));
  }

  std::shared_ptr<app::StateRegistry> states_ = std::make_shared<app::StateRegistry>();
  Json last_;
};

TEST_F(FolderListingTest, ArgumentsSelectTheTreeOrTheTrash) {
  // Folders reached only through a hidden item, or only through a vault item.
  const int64_t hidden_dir = add_folder({.rel = "h", .created_at = 2, .name = "H"});
  const int64_t vault_dir = add_folder({.rel = "v", .created_at = 2, .name = "V"});
  exec("UPDATE locations SET folder_id = " + std::to_string(hidden_dir) +
       " WHERE resource_id = (SELECT master_resource_id FROM assets WHERE id = " + std::to_string(ids["hidden.png"]) + ")");
  exec("UPDATE locations SET folder_id = " + std::to_string(vault_dir) +
       " WHERE resource_id = (SELECT master_resource_id FROM assets WHERE id = " + std::to_string(ids["vault.mov"]) + ")");
  // Trash: T1 (with a child) shares the batch of this library's trashed item; T2 shares a
  // batch of another library only; T3 and T4 share no item's batch, so their claims decide.
  const int64_t t1 = add_folder({.rel = "t1", .library = std::string("default"), .trashed_at = 9000, .created_at = 3, .name = "T1"});
  add_folder({.rel = "t1/c", .parent = t1, .trashed_at = 9000, .created_at = 3, .name = "T1c"});
  add_folder({.rel = "t2", .library = std::string("default"), .trashed_at = 7777, .created_at = 3, .name = "T2"});
  add_folder({.rel = "t3", .library = std::string("default"), .trashed_at = 5555, .created_at = 3, .name = "T3"});
  add_folder({.rel = "t4", .library = std::string("lib-b"), .trashed_at = 5555, .created_at = 3, .name = "T4"});
  const int64_t other = add_item({.name = "other.jpg", .file_type = 1, .imported_at = 10});
  exec("UPDATE assets SET library_id = 'lib-b', trashed_at_ms = 7777 WHERE id = " + std::to_string(other));

  // Newest first, ties by higher id. Folder A counts clip 2, clip 10, missing and sealed (the
  // hidden and vault items now lie elsewhere, the trashed one does not count).
  const std::vector<std::string> tree = {"H:1", "O:1", "D:0", "B:1", "A:4"};
  struct Case {
    std::string args;
    std::vector<std::string> want;
  } cases[] = {
      {"{}", tree},
      {R"({"rootsOnly":true})", tree},
      {R"({"showProtectedItems":true,"deletedOnly":false})", tree},
      {R"({"showProtectedItems":false})", {"O:1", "D:0", "B:1", "A:4"}},
      {R"({"deletedOnly":true})", {"T3:0", "T1c:0", "T1:0"}},
      {R"({"deletedOnly":true,"rootsOnly":true})", {"T3:0", "T1:0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_all(c.args), c.want) << c.args;

  // With the vault open its folder is part of the tree and its item counts.
  open_vault();
  EXPECT_EQ(find_all("{}"), (std::vector<std::string>{"V:1", "H:1", "O:1", "D:0", "B:1", "A:4"}));
  EXPECT_EQ(find_all(R"({"showProtectedItems":false})"), (std::vector<std::string>{"O:1", "D:0", "B:1", "A:4"}));
}

TEST_F(FolderListingTest, RecordsAndMissingDirectories) {
  const int64_t gone = add_folder({.rel = (dir_ / "lib/Gone").string().substr(1), .library = std::string("default"),
                                   .created_at = 5, .name = "Gone"});
  ASSERT_EQ(find_all("{}").front(), "Gone:0");
  EXPECT_EQ(last_[0].dump(), R"({"id":)" + std::to_string(gone) + R"(,"name":"Gone","parentId":null,"path":")" +
                                 (dir_ / "lib/Gone").string() + R"(","itemCount":0,"addedAt":5,"missing":true})");
  // A folder under the vanished one, and one gone from a directory that is there.
  add_folder({.rel = (dir_ / "lib/Gone/Deep").string().substr(1), .library = std::string("default"), .created_at = 5,
              .name = "Deep"});
  add_folder({.rel = (dir_ / "Near").string().substr(1), .library = std::string("default"), .created_at = 5,
              .name = "Near"});
  std::map<std::string, bool> missing;
  for (const auto& f : last_) missing[f["name"]] = f["missing"];
  // Folder D's disk is bound to a plain folder, not a mount point: even with its directory
  // gone it is not reported (an unmounted disk leaves its empty mount folder behind).
  fs::remove_all(dir_ / "Volumes/Disk/media");
  find_all("{}");
  for (const auto& f : last_) missing[f["name"]] = f["missing"];
  EXPECT_EQ(missing, (std::map<std::string, bool>{{"Gone", true}, {"Deep", true}, {"Near", true}, {"O", false},
                                                  {"D", false}, {"B", false}, {"A", false}}));
  EXPECT_EQ(last_.back()["parentId"], nullptr);
  EXPECT_EQ(last_[last_.size() - 2]["parentId"], folder_id("A"));

  // The same folders with the disk's mount folder counted as a mount point.
  auto rows = on_db([](sqlite::Connection& c) {
    return list_folders(c, "default", false, false, true, VaultFilter::public_only());
  });
  ASSERT_TRUE(rows);
  const auto flags = missing_folders(*rows, {"/", (dir_ / "Volumes/Disk").string()});
  for (size_t i = 0; i < rows->size(); ++i) {
    const auto& name = (*rows)[i].row.name;
    EXPECT_EQ(flags[i], name == "Gone" || name == "Deep" || name == "Near" || name == "D") << name;
  }
  // A mount folder that is gone altogether never makes its folders missing.
  fs::remove_all(dir_ / "Volumes/Disk");
  const auto unplugged = missing_folders(*rows, {"/", (dir_ / "Volumes/Disk").string()});
  for (size_t i = 0; i < rows->size(); ++i) {
    const auto& name = (*rows)[i].row.name;
    EXPECT_EQ(unplugged[i], name == "Gone" || name == "Deep" || name == "Near") << name;
  }
}

// The listing as one plain statement: the tree from a recursive table expression, the counts
// from a grouped sub-select. The listing must answer exactly what this answers.
std::vector<ListedFolder> listed_by_one_statement(sqlite::Connection& conn, std::string_view library_id,
                                                  bool deleted_only, bool roots_only, bool show_protected,
                                                  const VaultFilter& vault) {
  QueryBuilder q;
  if (!deleted_only) push_library_folders_cte(q, library_id, !show_protected, vault);
  q.push("SELECT c.id, c.name, c.parent_id, ")
      .push(kFolderPathSql)
      .push(", COALESCE(n.items, 0), c.created_at_ms, b.mount_path, (SELECT e.kind IN ('removable', 'network') FROM "
            "storage_endpoints e WHERE e.id = c.endpoint_id) ")
      .push(folder_from_sql())
      .push(" LEFT JOIN (SELECT l.folder_id AS folder_id, COUNT(DISTINCT a.id) AS items FROM assets a JOIN locations l "
            "ON l.resource_id = a.master_resource_id AND l.deleted_hlc IS NULL WHERE a.deleted_hlc IS NULL AND "
            "a.trashed_at_ms IS NULL");
  push_vault_scope_filter(vault, q, "a.");
  push_library_filter(library_id, q, "a.");
  q.push(" GROUP BY l.folder_id) n ON n.folder_id = c.id WHERE ").push(kFolderLiveSql);
  if (!deleted_only) {
    q.push(" AND c.trashed_at_ms IS NULL AND c.id IN (SELECT id FROM library_folders)");
  } else {
    push_library_trash_filter(q, library_id, roots_only);
  }
  q.push(" ORDER BY c.created_at_ms DESC, c.id DESC");
  std::vector<ListedFolder> out;
  auto stmt = q.prepare(conn);
  EXPECT_TRUE(stmt) << stmt.error().message;
  if (!stmt) return out;
  while (stmt->step().value_or(false)) {
    const auto& s = *stmt;
    out.push_back(ListedFolder{FolderRow{s.column_int(0), s.column_string(1), s.column_optional_int(2),
                                         s.column_string(3), s.column_int(4), s.column_int(5),
                                         s.column_optional_text(6)},
                               s.column_int(7) != 0});
  }
  return out;
}

TEST_F(FolderListingTest, AnswersAsThePlainStatementDoes) {
  // A chain whose middle folder is trashed: the bottom's items reach the middle's child only.
  const int64_t top = add_folder({.rel = "x", .created_at = 4, .name = "X"});
  const int64_t mid = add_folder({.rel = "x/y", .parent = top, .trashed_at = 4242, .created_at = 4, .name = "Y"});
  const int64_t low = add_folder({.rel = "x/y/z", .parent = mid, .created_at = 4, .name = "Z"});
  const int64_t bottom = add_folder({.rel = "x/y/z/w", .parent = low, .created_at = 6, .name = "W"});
  // A chain of live folders above a vault item and above a hidden item.
  const int64_t p = add_folder({.rel = "p", .created_at = 5, .name = "P"});
  const int64_t q = add_folder({.rel = "p/q", .parent = p, .created_at = 5, .name = "Q"});
  const int64_t r = add_folder({.rel = "r", .created_at = 5, .name = "R"});
  // Claimed folders: public, vault-scoped, of another library, a deleted one.
  add_folder({.rel = "claimed", .library = std::string("default"), .created_at = 7, .name = "C"});
  const int64_t sealed = add_folder({.rel = "sealed", .library = std::string("default"), .created_at = 7, .name = "S"});
  exec("UPDATE folders SET scope_tag = (SELECT scope_tag FROM assets WHERE id = " + std::to_string(ids["vault.mov"]) +
       ") WHERE id = " + std::to_string(sealed));
  add_folder({.rel = "theirs", .library = std::string("lib-b"), .created_at = 7, .name = "T"});
  const int64_t gone = add_folder({.rel = "gone", .created_at = 8, .name = "G"});
  auto move_to = [&](const std::string& item, int64_t folder) {
    exec("UPDATE locations SET folder_id = " + std::to_string(folder) +
         " WHERE resource_id = (SELECT master_resource_id FROM assets WHERE id = " + std::to_string(ids[item]) + ")");
  };
  move_to("vault.mov", q);
  move_to("hidden.png", r);
  const int64_t a = add_item({.name = "a.jpg", .file_type = 1, .imported_at = 20});
  const int64_t b = add_item({.name = "b.jpg", .file_type = 1, .imported_at = 21});
  const int64_t c = add_item({.name = "c.jpg", .file_type = 1, .imported_at = 22});
  const int64_t d = add_item({.name = "d.jpg", .file_type = 1, .imported_at = 23});
  const std::string master_of = "(SELECT master_resource_id FROM assets WHERE id = ";
  // a: two copies in W and one in G (deleted later); b: in W with a tombstoned master
  // resource (it counts, but makes no folder part of the tree); c: another library's, in X;
  // d: in Z, then trashed.
  exec("UPDATE locations SET folder_id = " + std::to_string(bottom) + " WHERE resource_id = " + master_of +
       std::to_string(a) + ")");
  exec("INSERT INTO locations (uuid, resource_id, endpoint_id, folder_id, file_name, storage_kind, byte_size, "
       "revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT 'copy-a2', resource_id, endpoint_id, "
       "folder_id, 'a2.jpg', storage_kind, byte_size, revision_hlc, revision_actor_id, 1, 1 FROM locations WHERE "
       "resource_id = " + master_of + std::to_string(a) + ")");
  exec("INSERT INTO locations (uuid, resource_id, endpoint_id, folder_id, file_name, storage_kind, byte_size, "
       "revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT 'copy-a3', resource_id, endpoint_id, " +
       std::to_string(gone) + ", 'a3.jpg', storage_kind, byte_size, revision_hlc, revision_actor_id, 1, 1 FROM "
       "locations WHERE uuid = 'copy-a2'");
  exec("UPDATE locations SET folder_id = " + std::to_string(bottom) + " WHERE resource_id = " + master_of +
       std::to_string(b) + ")");
  exec("UPDATE asset_resources SET deleted_hlc = revision_hlc WHERE id = " + master_of + std::to_string(b) + ")");
  exec("UPDATE locations SET folder_id = " + std::to_string(top) + " WHERE resource_id = " + master_of +
       std::to_string(c) + ")");
  exec("UPDATE assets SET library_id = 'lib-b' WHERE id = " + std::to_string(c));
  // e takes a's resource as its master (not a resource of its own, and an earlier one than b's,
  // so masters do not follow item order): a's copies count for e too.
  const int64_t e = add_item({.name = "e.jpg", .file_type = 1, .imported_at = 24});
  exec("UPDATE assets SET master_resource_id = " + master_of + std::to_string(a) + ") WHERE id = " + std::to_string(e));
  exec("UPDATE locations SET folder_id = " + std::to_string(low) + " WHERE resource_id = " + master_of +
       std::to_string(d) + ")");
  exec("UPDATE assets SET trashed_at_ms = 4242 WHERE id = " + std::to_string(d));
  exec("UPDATE folders SET deleted_hlc = revision_hlc WHERE id = " + std::to_string(gone));

  const VaultFilter vaults[] = {VaultFilter::public_only(), VaultFilter::unrestricted(),
                                VaultFilter::public_and_vault(vault_tag_)};
  const auto expect_as_the_plain_statement = [&](const char* where) {
    SCOPED_TRACE(where);
    for (const std::string library : {"default", "lib-b"}) {
      for (const VaultFilter& vault : vaults) {
        for (const int flags : {0, 1, 2, 3, 4, 5, 6, 7}) {
          const bool deleted_only = flags & 1, roots_only = flags & 2, show_protected = flags & 4;
          auto got = on_db([&](sqlite::Connection& conn) {
            return list_folders(conn, library, deleted_only, roots_only, show_protected, vault);
          });
          ASSERT_TRUE(got);
          auto want = on_db([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<ListedFolder>> {
            return listed_by_one_statement(conn, library, deleted_only, roots_only, show_protected, vault);
          });
          ASSERT_TRUE(want);
          ASSERT_EQ(got->size(), want->size()) << library << " flags " << flags;
          for (size_t i = 0; i < got->size(); ++i) {
            EXPECT_EQ((*got)[i].row, (*want)[i].row) << library << " flags " << flags << " row " << i;
            EXPECT_EQ((*got)[i].on_volume, (*want)[i].on_volume) << (*got)[i].row.name;
          }
        }
      }
    }
  };
  expect_as_the_plain_statement("with the folder sums");
  // The tree itself, as the user sees it: W counts a once, b and e; Z and X are reached from W
  // (not through the trashed Y, whose trashed item does not count); P and Q through the vault
  // item; R through the hidden item; C and S are claimed.
  std::map<std::string, int64_t> counts;
  auto tree = on_db([&](sqlite::Connection& conn) {
    return list_folders(conn, "default", false, false, true, VaultFilter::unrestricted());
  });
  ASSERT_TRUE(tree);
  for (const auto& f : *tree) counts[f.row.name] = f.row.item_count;
  EXPECT_EQ(counts["W"], 3);
  EXPECT_TRUE(counts.contains("Z") && counts.contains("R") && counts.contains("Q") && counts.contains("P"));
  EXPECT_FALSE(counts.contains("X") || counts.contains("Y") || counts.contains("G") || counts.contains("T"));
  EXPECT_TRUE(counts.contains("C") && counts.contains("S"));

  // A copy of no resource, in W; a master resource of no item with its copy in R; a folder
  // whose only copy is of a resource no item has as master.
  exec("INSERT INTO locations (uuid, resource_id, endpoint_id, folder_id, file_name, storage_kind, byte_size, "
       "revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) SELECT 'copy-orphan', 999999, endpoint_id, " +
       std::to_string(bottom) + ", 'orphan.jpg', storage_kind, byte_size, revision_hlc, revision_actor_id, 1, 1 FROM "
       "locations WHERE uuid = 'copy-a2'");
  exec("UPDATE asset_resources SET asset_id = 999999 WHERE id = " + master_of + std::to_string(ids["hidden.png"]) + ")");
  const int64_t lone = add_folder({.rel = "lone", .created_at = 9, .name = "L"});
  const int64_t f = add_item({.name = "f.jpg", .file_type = 1, .imported_at = 25});
  exec("UPDATE locations SET folder_id = " + std::to_string(lone) + " WHERE resource_id = " + master_of +
       std::to_string(f) + ")");
  exec("UPDATE assets SET master_resource_id = NULL WHERE id = " + std::to_string(f));
  expect_as_the_plain_statement("with resources and copies of no item");
  // Without the folder sums (a file as a build without them leaves it) the same answers.
  ASSERT_TRUE(on_db([](sqlite::Connection& conn) { return drop_listing_tables(conn); }));
  expect_as_the_plain_statement("without the folder sums");
}

// The folders and their counts are read from one snapshot: while another connection moves a
// set of items between two folders, one transaction at a time, every listing finds them all in
// exactly one of the two, with the full count (never a folder kept for items the count then
// finds elsewhere).
TEST_F(FolderListingTest, CountsAgreeWithTheFoldersWhileAnotherConnectionWrites) {
  const int64_t left = add_folder({.rel = "left", .created_at = 9, .name = "Left"});
  const int64_t right = add_folder({.rel = "right", .created_at = 9, .name = "Right"});
  constexpr int kItems = 40;
  std::string masters = "(SELECT master_resource_id FROM assets WHERE id IN (0";
  for (int i = 0; i < kItems; ++i) {
    masters += ", " + std::to_string(add_item({.name = "moving" + std::to_string(i) + ".jpg", .file_type = 1}));
  }
  masters += "))";
  const auto move_sql = [&](int64_t to) {
    return "UPDATE locations SET folder_id = " + std::to_string(to) + " WHERE resource_id IN " + masters;
  };
  exec(move_sql(left));

  std::atomic<bool> reading{true};
  std::atomic<int> moves{0};
  std::string writer_error;
  // The writer holds a pool connection of its own for the whole run (the listing takes another).
  std::thread writer([&] {
    auto done = on_db([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      for (int i = 0; reading.load() && i < 100'000; ++i) {
        auto tx = sqlite::Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        if (auto r = conn.exec(move_sql(i % 2 == 0 ? right : left)); !r) return r;
        if (auto r = tx->commit(); !r) return r;
        moves.fetch_add(1);
      }
      return {};
    });
    if (!done) writer_error = done.error().message;
    reading.store(false);
  });

  int listings = 0;
  int disagreements = 0;
  std::string first_disagreement;
  // Bounded: a fixed number of listings, each at least one move after the previous one.
  for (int i = 0; i < 400 && reading.load(); ++i) {
    const int before = moves.load();
    auto rows = on_db([&](sqlite::Connection& conn) {
      return list_folders(conn, "default", false, false, true, VaultFilter::public_only());
    });
    if (!rows) {
      ADD_FAILURE() << rows.error().message;
      break;
    }
    ++listings;
    std::vector<std::string> seen;
    for (const auto& f : *rows) {
      if (f.row.id == left || f.row.id == right) seen.push_back(f.row.name + ":" + std::to_string(f.row.item_count));
    }
    const bool agrees = seen.size() == 1 && seen[0].ends_with(":" + std::to_string(kItems));
    if (!agrees) {
      ++disagreements;
      if (first_disagreement.empty()) {
        for (const auto& s : seen) first_disagreement += s + " ";
      }
    }
    // Waits for the writer's next move (bounded by the writer's own end).
    while (moves.load() == before && reading.load()) std::this_thread::yield();
  }
  reading.store(false);
  writer.join();
  EXPECT_TRUE(writer_error.empty()) << writer_error;
  EXPECT_GT(listings, 0);
  EXPECT_EQ(disagreements, 0) << "of " << listings << " listings; first: " << first_disagreement;
}

}  // namespace
}  // namespace kz::media_lib::test
