// A library database with the media fixture's endpoints and folders, plus helpers that add
// endpoints and folder rows of the shapes the folder and volume tests need.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/core.h>

#include "media_lib/media/dao/endpoint_dao.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib::test {

class FolderFixture : public MediaLibraryFixture {
 protected:
  // A registered endpoint; bound here at `mount` (NULL mount path when `mount` is none and
  // `bind` is set).
  int64_t add_endpoint(const std::string& key, std::optional<std::string> mount, bool bind = true,
                       const std::string& kind = "removable", const std::string& label = "Disk") {
    const Revision rev = next_revision();
    auto id = db_->with_connection([&](sqlite::Connection& conn) {
      return insert_storage_endpoint(conn, {kind == "network" ? "smb" : "filesystem", key, kind, label}, rev, 1);
    });
    EXPECT_TRUE(id) << id.error().message;
    if (bind) {
      auto b = db_->with_connection(
          [&](sqlite::Connection& conn) { return upsert_endpoint_binding(conn, *id, mount, 1); });
      EXPECT_TRUE(b) << b.error().message;
    }
    return *id;
  }

  struct FolderSpec {
    int64_t endpoint = 1;
    std::string rel;
    std::optional<int64_t> parent;
    std::optional<std::string> library;
    std::optional<int64_t> trashed_at;
    int64_t created_at = 1;
    std::string name;  // the last component of `rel` when empty
  };
  int64_t add_folder(const FolderSpec& spec) {
    const Revision rev = next_revision();
    std::string name = spec.name;
    if (name.empty()) name = spec.rel.substr(spec.rel.rfind('/') == std::string::npos ? 0 : spec.rel.rfind('/') + 1);
    auto id = db_->with_connection([&](sqlite::Connection& conn) -> sqlite::Result<int64_t> {
      auto stmt = conn.prepare(
          "INSERT INTO folders (uuid, parent_id, name, endpoint_id, rel_path, import_library_id, trashed_at_ms, "
          "revision_hlc, revision_actor_id, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "RETURNING id");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = stmt->bind_all(util::new_uuid(), spec.parent, name, spec.endpoint, spec.rel, spec.library,
                                  spec.trashed_at, rev.hlc, rev.actor_id, spec.created_at, spec.created_at);
          !b) {
        return std::unexpected(b.error());
      }
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      const int64_t v = stmt->column_int(0);
      (void)stmt->step();
      return v;
    });
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : -1;
  }

  template <class F>
  auto on_db(F&& f) {
    return db_->with_connection(std::forward<F>(f));
  }
};

}  // namespace kz::media_lib::test
