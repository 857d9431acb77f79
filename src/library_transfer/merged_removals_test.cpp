// Every way a copy or an item leaves a library, exported and merged into the library of another
// installation that held the item before: afterwards the receiving side lists what the sending
// side lists (items, their paths, every live copy), also after an older merge that left the
// removals behind, and a file removed and imported again lists with its file there.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <span>

#include <fmt/core.h>

#include "e2e/toggle_fixture.hpp"
#include "fs-support/volume.hpp"
#include "library_sync/merge_test_support.hpp"
#include "library_transfer/library_file.hpp"
#include "media_lib/folder/folder_actions.hpp"
#include "media_lib/media/app_trash_service.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/attach_file.hpp"
#include "media_lib/media/dao/endpoint_dao.hpp"
#include "media_lib/media/permanent_delete_service.hpp"
#include "media_lib/media/resource_removal_service.hpp"
#include "platform/system_trash.hpp"

namespace kz::library_transfer {
namespace {

namespace fs = std::filesystem;
using media_lib::MediaItem;
using Strings = std::vector<std::string>;

constexpr int64_t kTrashedAt = 1'718'000'000'000;

class MergedRemovals : public e2e::test::ToggleFixture {
 protected:
  void SetUp() override {
    ToggleFixture::SetUp();
    trash_ = dir_ / "data/.trash";
    desktop_ = std::make_unique<platform::FreedesktopTrash>(platform::TrashPlaces{
        dir_ / "home/.local/share/Trash", static_cast<uint32_t>(::getuid()), [] { return fs_support::read_mount_table(); }});
  }
  void TearDown() override {
    receiver_.pool.reset();
    ToggleFixture::TearDown();
  }

  MediaItem item(int64_t id) {
    auto m = media_lib::get_media_item(*db_, id);
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    return m ? *m : MediaItem{};
  }
  template <class T>
  static void ok(const media_lib::SvcResult<T>& r, std::string_view what) {
    EXPECT_TRUE(r) << what << ": " << (r ? "" : app_file::fmt_file_error(r.error()));
  }
  void trash(int64_t id) {
    const MediaItem m = item(id);
    ok(media_lib::trash_media(trash_, *db_, std::span(&m, 1), kTrashedAt), "trash");
  }
  void delete_for_good(int64_t id) {
    auto outcome = media_lib::permanently_delete_media(trash_, *db_, item(id), false, *desktop_);
    ok(outcome, "permanent delete");
    EXPECT_TRUE(outcome && outcome->kind == media_lib::PermanentDeleteOutcome::Kind::Deleted);
  }
  // A further format of the item: a file of its own beside the item's, attached to it.
  int64_t add_format(int64_t id, const std::string& name) {
    const fs::path file = folder_path("A") / name;
    std::ofstream(file, std::ios::binary) << "format " << name;
    media_lib::AttachRequest request;
    request.item_id = id;
    request.path = file;
    auto attached = media_lib::attach_file_to_item(*db_, runtime_, request);
    ok(attached, "attach");
    return attached ? attached->resource_id : 0;
  }

  void export_to(const fs::path& file) {
    ExportRequest req;
    req.destination = file.string();
    req.key_hex = std::string(media_lib::test::kFixtureDatabaseKey);
    req.kept_vault_tags = {e2e_core::scope_tag_for_key(session_.vault_key.span())};
    auto exported = export_library(*db_, req);
    ASSERT_TRUE(exported) << exported.error().message;
  }
  void merge_into_receiver(const fs::path& file) {
    auto merged = import_merge(*receiver_.pool, file.string(), media_lib::test::kFixtureDatabaseKey, nullptr);
    ASSERT_TRUE(merged) << merged.error().message;
  }

  // What a library lists, by item uuid, every vault open: the items of the library and of its
  // trash with the path each is shown at, the paths of every live copy of each, and the live
  // folders.
  static Strings listing(media_lib::Database& db) {
    auto query = [&](std::string_view sql) {
      auto answer = db.with_connection(
          [&](sqlite::Connection& c) -> sqlite::Result<Strings> { return media_lib::test::rows(c, sql); });
      EXPECT_TRUE(answer);
      return answer.value_or(Strings{});
    };
    Strings out = query("SELECT 'folder ' || uuid || ' ' || rel_path FROM folders WHERE deleted_hlc IS NULL AND "
                        "trashed_at_ms IS NULL");
    std::map<int64_t, std::string> uuid;
    for (const auto& line : query("SELECT id || ' ' || uuid FROM assets")) {
      const size_t space = line.find(' ');
      uuid[std::stoll(line.substr(0, space))] = line.substr(space + 1);
    }
    for (const bool in_trash : {false, true}) {
      media_lib::MediaQueryInputs in;
      in.vault = media_lib::VaultFilter::unrestricted();
      in.show_protected_items = true;
      in.deleted_only = in_trash;
      auto items = media_lib::build_media_list_query(db, in, std::nullopt, media_lib::SortField::Imported,
                                                     media_lib::SortDirection::Asc, std::nullopt, std::nullopt);
      EXPECT_TRUE(items) << (items ? "" : items.error().message);
      if (!items) continue;
      for (const MediaItem& m : *items) {
        auto files = media_lib::list_item_file_locations(db, m.id);
        EXPECT_TRUE(files);
        Strings paths;
        for (const auto& f : files.value_or(std::vector<media_lib::AssetFileRow>{})) paths.push_back(f.path);
        std::sort(paths.begin(), paths.end());
        std::string copies;
        for (const auto& p : paths) copies += " " + p;
        out.push_back(fmt::format("{} {} at \"{}\" encrypted={} copies:{}", uuid[m.id], in_trash ? "trash" : "list",
                                  m.path, m.is_encrypted, copies));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void expect_receiver_lists_what_the_sender_lists(bool older_merge_first);

  fs::path trash_;
  std::unique_ptr<platform::SystemTrash> desktop_;
  ::kz::testing::TempDir out_;
  library_sync::test::Library receiver_;
};

void MergedRemovals::expect_receiver_lists_what_the_sender_lists(bool older_merge_first) {
  // One item per way out, made before the first export; `change` is what the sending side does
  // to it before the second.
  struct Case {
    std::string what;
    std::string folder = "A";
    std::function<void(int64_t)> change;
    bool imported_again = false;  // a new item on the same file follows the removal
    bool backup = false;          // the item has a backup copy on the disk as well
  };
  std::map<std::string, int64_t> formats;
  media_lib::MediaAppTrash app_trash(trash_);
  const std::vector<Case> cases = {
      {"kept", "A", [](int64_t) {}},
      {"trashed", "A", [&](int64_t id) { trash(id); }},
      {"trashed and restored", "A", [&](int64_t id) {
         trash(id);
         const auto back = media_lib::RestoreRequest::from_item(item(id));
         ok(media_lib::restore_media(trash_, *db_, std::span(&back, 1)), "restore");
       }},
      {"trashed and imported again", "A", [&](int64_t id) { trash(id); }, true},
      {"unlinked", "A", [&](int64_t id) {
         ok(media_lib::unlink_media_workflow(trash_, *db_, item(id), paths_.vault_media_dir), "unlink");
       }},
      {"unlinked and imported again", "A", [&](int64_t id) {
         ok(media_lib::unlink_media_workflow(trash_, *db_, item(id), paths_.vault_media_dir), "unlink");
       }, true},
      {"deleted for good", "A", [&](int64_t id) { delete_for_good(id); }},
      {"deleted for good with a backup on a disk", "A", [&](int64_t id) { delete_for_good(id); }, false, true},
      {"trashed with a backup on a disk", "A", [&](int64_t id) { trash(id); }, false, true},
      {"deleted for good and imported again", "A", [&](int64_t id) { delete_for_good(id); }, true},
      {"emptied from the trash", "A", [&](int64_t id) {
         trash(id);
         const MediaItem m = item(id);
         for (const auto& r : media_lib::permanently_delete_media_batch(trash_, *db_, std::span(&m, 1), false, *desktop_)) {
           ok(r, "empty the trash");
         }
       }},
      {"a format detached", "A", [&](int64_t) {
         ok(media_lib::remove_resource_from_item(*db_, formats.at("a format detached")), "detach");
       }},
      {"a format trashed", "A", [&](int64_t) {
         ok(media_lib::trash_resource(*db_, app_trash, formats.at("a format trashed")), "trash a format");
       }},
      {"in a folder removed from the library", "B", [&](int64_t) {
         auto removed = media_lib::remove_folder_from_library(*db_, folder_id("B"), "default", false, {});
         EXPECT_TRUE(removed) << (removed ? "" : removed.error().message);
       }},
      {"moved into the vault's own folder", "A", [&](int64_t id) {
         auto moved = toggle(id, true, "app_data", "delete_source");
         EXPECT_TRUE(moved) << (moved ? "" : moved.error());
       }},
      {"sealed in place", "A", [&](int64_t id) {
         auto sealed = toggle(id, true, "in_place", "delete_source");
         EXPECT_TRUE(sealed) << (sealed ? "" : sealed.error());
       }},
  };
  std::map<std::string, int64_t> ids;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ids[c.what] = add_item({.name = fmt::format("item {:02}.jpg", i), .file_type = 1, .folder = c.folder,
                            .imported_at = static_cast<int64_t>(1000 + i)});
    if (c.what.starts_with("a format")) formats[c.what] = add_format(ids[c.what], fmt::format("format {:02}.mov", i));
    if (c.backup) add_disk_copy(ids[c.what]);
  }
  const fs::path before = out_ / "before.db";
  export_to(before);

  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    c.change(ids[c.what]);
    if (c.imported_again) {
      ids[c.what + " (again)"] = add_item({.name = fmt::format("item {:02}.jpg", i), .file_type = 1,
                                           .folder = c.folder, .imported_at = static_cast<int64_t>(2000 + i)});
    }
  }
  const fs::path after = out_ / "after.db";
  export_to(after);
  const Strings sent = listing(*db_);
  // The sending side shows every item imported again with its file.
  for (const auto& c : cases) {
    if (!c.imported_again) continue;
    EXPECT_FALSE(item(ids[c.what + " (again)"]).path.empty()) << c.what;
  }
  const std::string disk_uuid = text("SELECT uuid FROM storage_endpoints WHERE id = " + std::to_string(disk_endpoint_));
  const std::string disk_mount = (dir_ / "Volumes/Disk").string();
  std::map<std::string, std::string> again_uuids;
  for (const auto& c : cases) {
    if (c.imported_again) again_uuids[c.what] = text("SELECT uuid FROM assets WHERE id = " + std::to_string(ids[c.what + " (again)"]));
  }

  // The receiving side: another installation on this computer, with the same disk mounted at the
  // same place, that merged the library before the removals.
  receiver_.create();
  merge_into_receiver(before);
  auto bound = receiver_.pool->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
    auto id = c.query_int("SELECT id FROM storage_endpoints WHERE uuid = '" + disk_uuid + "'");
    if (!id) return std::unexpected(id.error());
    return media_lib::upsert_endpoint_binding(c, id->value_or(0), disk_mount, 1);
  });
  ASSERT_TRUE(bound) << (bound ? "" : bound.error().message);

  const std::string live_copies = "SELECT COUNT(*) FROM locations WHERE deleted_hlc IS NULL";
  int64_t stale_copies = -1;
  if (older_merge_first) {
    // An older merge took the second file without the removals whose names were blanked: the
    // copies stayed live here. A file imported again is its new item's all the same (a copy of
    // another item on the same file is never taken for its own).
    const fs::path partial = out_ / "partial.db";
    fs::copy_file(after, partial);
    {
      auto conn = library_sync::test::keyed(partial, false);
      media_lib::test::exec_ok(conn, "DELETE FROM location_observations WHERE location_id IN (SELECT id FROM locations "
                                     "WHERE deleted_hlc IS NOT NULL AND file_name = ''); DELETE FROM locations WHERE "
                                     "deleted_hlc IS NOT NULL AND file_name = ''");
    }
    merge_into_receiver(partial);
    const Strings stale = listing(*receiver_.pool);
    for (const auto& [what, uuid] : again_uuids) {
      const auto shown = std::find_if(stale.begin(), stale.end(), [&](const std::string& s) { return s.starts_with(uuid); });
      ASSERT_NE(shown, stale.end()) << what;
      EXPECT_TRUE(shown->find("at \"/") != std::string::npos) << *shown;
    }
    auto n = receiver_.pool->with_connection([&](sqlite::Connection& c) { return c.query_int(live_copies); });
    ASSERT_TRUE(n);
    stale_copies = n->value_or(-1);
  }
  merge_into_receiver(after);
  const Strings received = listing(*receiver_.pool);
  EXPECT_EQ(received, sent);
  if (older_merge_first) {
    // The removals the older merge left behind are carried now.
    auto n = receiver_.pool->with_connection([&](sqlite::Connection& c) { return c.query_int(live_copies); });
    ASSERT_TRUE(n);
    EXPECT_LT(n->value_or(-1), stale_copies);
  }
  for (const auto& [what, uuid] : again_uuids) {
    const auto shown = std::find_if(received.begin(), received.end(), [&](const std::string& s) { return s.starts_with(uuid); });
    ASSERT_NE(shown, received.end()) << what;
    EXPECT_TRUE(shown->find("at \"/") != std::string::npos) << *shown;
  }
  // Merged again: nothing changes.
  merge_into_receiver(after);
  EXPECT_EQ(listing(*receiver_.pool), sent);
}

TEST_F(MergedRemovals, TheReceivingSideListsWhatTheSendingSideLists) {
  expect_receiver_lists_what_the_sender_lists(false);
}

TEST_F(MergedRemovals, AnOlderMergeThatLeftTheRemovalsBehindIsSetRightByTheNext) {
  expect_receiver_lists_what_the_sender_lists(true);
}

}  // namespace
}  // namespace kz::library_transfer
