// Helpers of the format tests: extra formats of an item, with their copies and files.
#pragma once

#include <fstream>

#include <fmt/core.h>

#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/sync/revision.hpp"

namespace kz::media_lib::test {

// Builds items with several formats and reads back the columns that format changes affect: the
// primary resource, live posters and the cached folder count.
class ResourceFixture : public MediaLibraryFixture {
 protected:
  // The defaults describe the usual case, a referenced alternate in folder A with its file on
  // disk, so a test names just what differs.
  struct Format {
    std::string name;
    int64_t role = ResourceRole::kAlternate;
    std::string folder = "A";
    bool create_file = true;
    StorageKind kind = StorageKind::Reference;
  };
  // A further format of the item with one copy in the folder; answers the resource id.
  int64_t add_format(int64_t item, const Format& f) {
    const auto dir = folder_path(f.folder);
    if (f.create_file) {
      // The folder may have a row but no directory yet, and opening the file below would then fail
      // without a word.
      std::filesystem::create_directories(dir);
      std::ofstream(dir / f.name, std::ios::binary) << "format " << f.name;
    }
    const Revision rev = next_revision();
    int64_t id = 0;
    // All rows are written in one transaction, so a failure at any step leaves no half-made
    // format.
    auto r = db_->transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      auto res = insert_resource(conn, item, ScopeTag{}, 2, rev, 1);
      if (!res) return std::unexpected(res.error());
      id = *res;
      if (auto n = rename_resource_file_name(conn, id, f.name, rev, 1); !n) return std::unexpected(n.error());
      NewLocation loc;
      loc.resource_id = id;
      loc.folder_id = folder_id(f.folder);
      loc.file_name = f.name;
      loc.storage_kind = f.kind;
      // A fixed number, not the length of the file: for "a.png" the text written above is 12
      // bytes. Tests should not compare the two.
      loc.byte_size = 7;
      loc.probed_at_ms = 1;
      if (auto l = insert_location(conn, loc, rev, 1); !l) return std::unexpected(l.error());
      return conn.exec(fmt::format("UPDATE asset_resources SET role = {} WHERE id = {}", f.role, id));
    });
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return id;
  }
  int64_t primary_of(int64_t item) { return scalar(fmt::format("SELECT master_resource_id FROM assets WHERE id = {}", item)); }
  // Rows marked as deleted stay in the table, so they have to be filtered out here.
  int64_t live_posters(int64_t item) {
    return scalar(fmt::format("SELECT COUNT(*) FROM asset_resources WHERE asset_id = {} AND role = 4 AND deleted_hlc IS "
                              "NULL",
                              item));
  }
  // Answers -1 when no count is cached, which keeps that apart from a cached 0.
  int64_t folder_count(const std::string& key) {
    return scalar(fmt::format("SELECT COALESCE(item_count_cache, -1) FROM folders WHERE id = {}", folder_id(key)));
  }
  void set_folder_count(const std::string& key, int64_t n) {
    exec(fmt::format("UPDATE folders SET item_count_cache = {} WHERE id = {}", n, folder_id(key)));
  }
  // The item's primary has no live copy.
  bool has_placeholder_primary(int64_t item) {
    // Copies marked as deleted do not count, so a primary whose copies are all deleted is a
    // placeholder too.
    return scalar(fmt::format("SELECT COUNT(*) FROM locations WHERE resource_id = {} AND deleted_hlc IS NULL",
                              primary_of(item))) == 0;
  }
};

}  // namespace kz::media_lib::test
