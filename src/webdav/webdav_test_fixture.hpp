// The library the WebDAV and browser tests share: a real encrypted library database with real
// files in a temporary folder.
//
//   Movies/2024/Trip.mp4 (real video) with sidecars Trip.en.srt, english.srt and cover.jpg
//   Movies/<blank name>/            shown as "Folder <id>"
//   Photos/  sunset.jpg (real JPEG, no cover yet), ready.jpg (stored cover), anim.gif, two dup.jpg,
//            ._x, .DS_Store, a file "Album" beside the folder Album/, a row named "../escape.jpg",
//            a stored cover path leaving the cover folder, and hidden, trashed, vault, sealed and
//            offline media
//   Photos (2)/ other.jpg           (a second folder named Photos, made later)
//   Sneaky/ leak.txt                (a folder whose stored path climbs out with "..")
//   Bulk/ 305 media                 (more than one page)
//   libraries: default (implicit), "older" and "second" (one medium each), "hiddenlib" (hidden)
//   collection "Favourites": ready.jpg, Trip.mp4, sunset.jpg in that order (plus a hidden item)
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/core.h>

#include "app-support/event_bus.hpp"
#include "app-support/task_manager.hpp"
#include "app-support/world_gate.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/id.hpp"
#include "video_frame/thumbnail_queue.hpp"
#include "video_frame/video_frame_test_support.hpp"
#include "webdav/library_dav_backend.hpp"

namespace kz::webdav::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The media are named bulk-000.jpg to bulk-304.jpg; a test looks for the last of these by name, so
// it has to follow a change of the count.
inline constexpr int kBulkCount = 305;

// Builds the library afresh for each test and puts a LibraryDavBackend on top of it. Tests reach
// media by name through ids and folders by key through folders_ and dir_of, and change rows with
// exec. Derived fixtures have to call this SetUp before they use backend_, and drop their own
// references to it before this TearDown.
class WebdavLibraryFixture : public media_lib::test::MediaLibraryFixture {
 protected:
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    fs::create_directories(paths_.thumbnails_dir);
    build_library();
    states_ = std::make_shared<app::StateRegistry>();
    states_->manage(paths_);
    states_->manage(db_);
    states_->manage(active_);
    states_->manage(queue_);
    states_->manage(tasks_);
    states_->manage(gate_);
    states_->manage(bus_);
    // The clock is read through this at each call, so a test can age the cached folder tree by
    // changing now_. For the same reason the backend must not be used once the fixture is gone.
    backend_ = std::make_shared<LibraryDavBackend>(states_, [this] { return now_; });
  }
  void TearDown() override {
    // The fixture's hold on the backend goes first, then the tasks get up to 60 seconds to end,
    // and only then does the base class tear down what they may still use. After an early return
    // from SetUp backend_ is null and the reset does nothing.
    backend_.reset();
    tasks_->shutdown(60s);
    MediaLibraryFixture::TearDown();
  }

  // ---- building ----

  fs::path lib_dir() const { return dir_ / "lib"; }

  // key names the folder within the tests, since two folders may share a name. parent is such a
  // key too, and at() throws unless that folder was added before. rel is the path below the
  // endpoint's root, without a leading slash.
  int64_t add_folder(const std::string& key, const std::string& name, std::optional<std::string> parent,
                     const std::string& rel, int64_t endpoint = 1, std::string library = "default") {
    const media_lib::Revision rev = media_lib::next_revision();
    const std::string parent_sql = parent ? std::to_string(folders_.at(*parent)) : "NULL";
    exec(fmt::format("INSERT INTO folders (uuid, parent_id, name, endpoint_id, rel_path, revision_hlc, "
                     "revision_actor_id, created_at_ms, updated_at_ms, import_library_id) VALUES ('{}', {}, '{}', {}, "
                     "'{}', '{}', '{}', 1, 1, '{}')",
                     util::new_uuid(), parent_sql, name, endpoint, rel, rev.hlc, rev.actor_id, library));
    folders_[key] = scalar("SELECT max(id) FROM folders");
    folder_dirs_[key] = rel;
    // A top folder stands for one the person imported on this computer.
    if (!parent) choose(endpoint, rel, endpoint == 1 ? fs::path("/") / rel : fs::path());
    return folders_[key];
  }

  // The absolute directory of a folder made by add_folder on the local root.
  fs::path dir_of(const std::string& key) const { return fs::path("/") / folder_dirs_.at(key); }

  // A medium whose copy lies in the folder; `write` makes the file (none: no file).
  int64_t add_media(const std::string& folder, const std::string& name, int64_t file_type,
                    const std::function<void(const fs::path&)>& write = {}, int64_t imported_at = 0) {
    const int64_t id = add_item({.name = name, .file_type = file_type, .folder = folder, .imported_at = imported_at,
                                 .create_file = false});
    if (write) {
      const fs::path file = dir_of(folder) / name;
      fs::create_directories(file.parent_path());
      write(file);
      // The row gets the real size, and a fixed time that tests can compare. Without write the row
      // keeps what add_item gave it.
      exec(fmt::format("UPDATE locations SET byte_size = {}, last_modified_ms = 1700000000000 WHERE resource_id = {}",
                       fs::file_size(file), master_of(id)));
    }
    return id;
  }

  static std::function<void(const fs::path&)> bytes(std::string content) {
    return [content = std::move(content)](const fs::path& p) { std::ofstream(p, std::ios::binary) << content; };
  }

  // Cover, mime type and place belong to the resource or its location, while visibility, trash and
  // library belong to the asset. Updates of the first kind need this id, not the medium's.
  int64_t master_of(int64_t id) {
    return scalar("SELECT master_resource_id FROM assets WHERE id = " + std::to_string(id));
  }

  // A sidecar resource of the medium, with its file beside the medium's.
  void add_sidecar(int64_t item, const std::string& folder, const std::string& name, const std::string& content) {
    const fs::path file = dir_of(folder) / name;
    std::ofstream(file, std::ios::binary) << content;
    const media_lib::Revision rev = media_lib::next_revision();
    // The resource, its name, its role and its location are written in one transaction, and the
    // first step that fails passes its error on to the ASSERT below.
    auto done = db_->transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      auto r = media_lib::insert_resource(conn, item, media_lib::ScopeTag{}, 3, rev, 1);
      if (!r) return std::unexpected(r.error());
      if (auto n = media_lib::rename_resource_file_name(conn, *r, name, rev, 1); !n) return std::unexpected(n.error());
      if (auto x = conn.exec("UPDATE asset_resources SET role = 3 WHERE id = " + std::to_string(*r)); !x) return x;
      media_lib::NewLocation loc;
      loc.resource_id = *r;
      loc.endpoint_id = 1;
      loc.folder_id = folders_.at(folder);
      loc.file_name = name;
      loc.byte_size = static_cast<int64_t>(content.size());
      loc.last_modified_ms = 1700000000000;
      if (auto l = media_lib::insert_location(conn, loc, rev, 1); !l) return std::unexpected(l.error());
      return {};
    });
    // A failed ASSERT returns from this helper alone; build_library goes on with its next line.
    ASSERT_TRUE(done) << done.error().message;
  }

  void add_library_row(const std::string& id, const std::string& name, int64_t created, bool hidden) {
    const media_lib::Revision rev = media_lib::next_revision();
    // A library is hidden when hidden_by holds a value. The quotes are part of the argument, so
    // that NULL reaches SQL as a null and not as text.
    exec(fmt::format("INSERT INTO libraries (id, name, hidden_by, revision_hlc, revision_actor_id, created_at_ms, "
                     "updated_at_ms) VALUES ('{}', '{}', {}, '{}', '{}', {}, {})",
                     id, name, hidden ? "'someone'" : "NULL", rev.hlc, rev.actor_id, created, created));
  }

  void build_library() {
    // Folder paths are stored from the root of endpoint 1, which is /, so the leading slash is
    // dropped here and put back by dir_of.
    const std::string root = lib_dir().string().substr(1);
    add_folder("Movies", "Movies", std::nullopt, root + "/Movies");
    add_folder("2024", "2024", std::string("Movies"), root + "/Movies/2024");
    // The id is kept because it becomes part of the shown name: a blank folder with id 12 is
    // listed as Folder 12.
    blank_folder_ = add_folder("Blank", "   ", std::string("Movies"), root + "/Movies/blank");
    photos_ = add_folder("Photos", "Photos", std::nullopt, root + "/Photos");
    add_folder("Album", "Album", std::string("Photos"), root + "/Photos/Album");
    // Two steps up from lib/Photos is the temporary folder itself, so this path ends in outside,
    // next to lib.
    add_folder("Sneaky", "Sneaky", std::nullopt, root + "/Photos/../../outside");
    add_folder("Bulk", "Bulk", std::nullopt, root + "/Bulk");
    photos2_ = add_folder("Photos2", " Photos ", std::nullopt, root + "/Photos-two");
    for (const auto& key : {"Movies", "2024", "Blank", "Photos", "Album", "Bulk", "Photos2"}) {
      fs::create_directories(dir_of(key));
    }
    fs::create_directories(dir_ / "outside");

    // Movies/2024: a real video with its subtitles and a cover sidecar.
    ids["Trip.mp4"] = add_media("2024", "Trip.mp4", 2, [](const fs::path& p) { video_frame::test::make_video(p); });
    add_sidecar(ids["Trip.mp4"], "2024", "Trip.en.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n");
    add_sidecar(ids["Trip.mp4"], "2024", "english.srt", "1\n00:00:00,000 --> 00:00:01,000\nHi\n");
    // Inserted with the same role as the subtitles, so a listing cannot leave it out by role
    // alone.
    add_sidecar(ids["Trip.mp4"], "2024", "cover.jpg", "not shown");

    // Photos.
    ids["sunset.jpg"] = add_media("Photos", "sunset.jpg", 1,
                                  [](const fs::path& p) { video_frame::test::make_image(p, "800x600"); });
    // The content is not a picture, so a cover for it can only be the stored one.
    ids["ready.jpg"] = add_media("Photos", "ready.jpg", 1, bytes("ready photo"));
    fs::create_directories(paths_.thumbnails_dir / "ab");
    video_frame::test::make_image(paths_.thumbnails_dir / "ab/ready-cover.jpg", "160x120");
    exec("UPDATE asset_resources SET thumb_rel = 'ab/ready-cover.jpg' WHERE id = " +
         std::to_string(master_of(ids["ready.jpg"])));
    ids["anim.gif"] = add_media("Photos", "anim.gif", 1, bytes("GIF89a"));
    exec("UPDATE asset_resources SET mime_type = 3 WHERE id = " + std::to_string(master_of(ids["anim.gif"])));
    ids["dup.jpg"] = add_media("Photos", "dup.jpg", 1, bytes("first dup"));
    // The second copy needs a key of its own, or it would replace the first in ids. It gets no
    // file, since both rows name the same path.
    ids["dup.jpg#2"] = add_media("Photos", "dup.jpg", 1);
    ids["._x"] = add_media("Photos", "._x", 3, bytes("resource fork"));
    ids[".DS_Store"] = add_media("Photos", ".DS_Store", 3, bytes("finder"));
    // No file can be written here: the path is already the directory Album.
    ids["Album-file"] = add_media("Photos", "Album", 3);  // named like the folder Album/
    ids["escape"] = add_media("Photos", "escape.jpg", 1);
    exec("UPDATE locations SET file_name = '../escape.jpg' WHERE resource_id = " +
         std::to_string(master_of(ids["escape"])));
    ids["climbing-cover.jpg"] = add_media("Photos", "climbing-cover.jpg", 1, bytes("photo"));
    exec("UPDATE asset_resources SET thumb_rel = '../../secret.jpg' WHERE id = " +
         std::to_string(master_of(ids["climbing-cover.jpg"])));
    // hidden, trashed, sealed and offline have their file on disk, so when a test does not find
    // them, that is the effect of the changed row and not of a missing file. vault.jpg has none.
    ids["hidden.jpg"] = add_media("Photos", "hidden.jpg", 1, bytes("hidden"));
    exec("UPDATE assets SET visibility = 'hidden' WHERE id = " + std::to_string(ids["hidden.jpg"]));
    ids["trashed.jpg"] = add_media("Photos", "trashed.jpg", 1, bytes("trashed"));
    exec("UPDATE assets SET trashed_at_ms = 5 WHERE id = " + std::to_string(ids["trashed.jpg"]));
    ids["vault.jpg"] = add_item({.name = "vault.jpg", .file_type = 1, .folder = "Photos", .vault = true,
                                 .create_file = false});
    ids["sealed.jpg"] = add_media("Photos", "sealed.jpg", 1, bytes("sealed"));
    exec("UPDATE locations SET crypto_scheme = 'kzib-v1' WHERE resource_id = " +
         std::to_string(master_of(ids["sealed.jpg"])));
    ids["offline.jpg"] = add_media("Photos", "offline.jpg", 1, bytes("offline"));
    // Availability is recorded per installation, so the row must carry the local installation id.
    // The SELECT supplies the id of the location.
    exec("INSERT INTO location_observations (location_id, installation_id, availability, observed_at_ms) SELECT id, " +
         media_lib::local_installation_id_sql() + ", 'offline', 1 FROM locations WHERE resource_id = " +
         std::to_string(master_of(ids["offline.jpg"])));
    ids["other.jpg"] = add_media("Photos2", "other.jpg", 1, bytes("other photo"));
    ids["leak.txt"] = add_media("Sneaky", "leak.txt", 3);
    std::ofstream(dir_ / "outside/leak.txt") << "outside the library";

    for (int i = 0; i < kBulkCount; ++i) {
      // Three digits with leading zeros make byte order equal number order: bulk-009 comes before
      // bulk-010.
      const std::string name = fmt::format("bulk-{:03}.jpg", i);
      ids[name] = add_media("Bulk", name, 1);
    }

    // Other libraries.
    add_library_row("second", "Second", 2000, false);
    add_library_row("older", "Older", 1000, false);
    add_library_row("hiddenlib", "Hidden", 500, true);
    ids["second.jpg"] = add_media("Bulk", "second.jpg", 1);
    // The medium is added like the others and then moved to its library. It still lies in Bulk,
    // which must not list it under default.
    exec("UPDATE assets SET library_id = 'second' WHERE id = " + std::to_string(ids["second.jpg"]));
    ids["hiddenlib.jpg"] = add_media("Bulk", "hiddenlib.jpg", 1);
    exec("UPDATE assets SET library_id = 'hiddenlib' WHERE id = " + std::to_string(ids["hiddenlib.jpg"]));

    // A collection in its own order, holding one hidden medium.
    const media_lib::Revision rev = media_lib::next_revision();
    exec(fmt::format("INSERT INTO collections (uuid, library_id, name, revision_hlc, revision_actor_id, created_at_ms, "
                     "updated_at_ms) VALUES ('{}', 'default', 'Favourites', '{}', '{}', 1, 1)",
                     util::new_uuid(), rev.hlc, rev.actor_id));
    collection_ = scalar("SELECT max(id) FROM collections");
    int64_t position = 100;
    // This order differs from that of the ids, where Trip.mp4 comes first and ready.jpg third.
    // Positions run 100, 200, 300, 400; with hidden.jpg at 200 left out, the visible items have a
    // gap. at() throws for a name not added above.
    for (const auto& name : {"ready.jpg", "hidden.jpg", "Trip.mp4", "sunset.jpg"}) {
      exec(fmt::format("INSERT INTO collection_items (uuid, collection_id, asset_id, position, revision_hlc, "
                       "revision_actor_id, created_at_ms, updated_at_ms) VALUES ('{}', {}, {}, {}, '{}', '{}', 1, 1)",
                       util::new_uuid(), collection_, ids.at(name), position, rev.hlc, rev.actor_id));
      position += 100;
    }
  }

  // dir_ here and runtime_ below belong to the base class, which is constructed first, so these
  // initialisers may use them.
  app::AppPaths paths_ = app::AppPaths::build(dir_ / "data", dir_ / "cache");
  std::shared_ptr<media_lib::ActiveLibrary> active_ = std::make_shared<media_lib::ActiveLibrary>("default");
  std::shared_ptr<video_frame::ThumbnailQueue> queue_ = std::make_shared<video_frame::ThumbnailQueue>();
  std::shared_ptr<app_support::TaskManager> tasks_ = std::make_shared<app_support::TaskManager>(runtime_);
  std::shared_ptr<app_support::WorldGate> gate_ = std::make_shared<app_support::WorldGate>();
  std::shared_ptr<app_support::BusState> bus_ = app_support::make_bus_state();
  std::shared_ptr<app::StateRegistry> states_;
  std::shared_ptr<LibraryDavBackend> backend_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::map<std::string, std::string> folder_dirs_;
  int64_t blank_folder_ = 0, photos_ = 0, photos2_ = 0, collection_ = 0;
};

}  // namespace kz::webdav::test
