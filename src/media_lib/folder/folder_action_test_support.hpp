// Helpers of the folder-action and media-move tests: the process's journal events, folder rows
// made by hand, and a few reads of the catalogue.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "media_lib/media/resource_test_support.hpp"
#include "monitoring/journal.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib::test {

// Every journal event of the process (the sink list can be installed once).
class RecordingJournal final : public monitoring::JournalSink {
 public:
  bool accepts(const monitoring::JournalEvent&) const override { return true; }
  // Takes the lock because events may arrive from background work while a test is reading.
  void record(const monitoring::JournalEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Returns copies in recorded order, so a test can inspect them after the lock is released while
  // new events still arrive.
  std::vector<monitoring::JournalEvent> of(std::string_view kind) {
    std::lock_guard lock(mu_);
    std::vector<monitoring::JournalEvent> out;
    for (const auto& e : events_)
      if (e.kind == kind) out.push_back(e);
    return out;
  }

 private:
  // Guards events_ in record, clear and of.
  std::mutex mu_;
  std::vector<monitoring::JournalEvent> events_;
};

inline RecordingJournal& journal() {
  // The static initialiser installs the sink on the first call only and keeps it for the rest of
  // the process. Every test thus shares one journal, which is why the fixture clears it.
  static auto sink = [] {
    auto s = std::make_shared<RecordingJournal>();
    monitoring::install_journal_sinks({s});
    return s;
  }();
  return *sink;
}

class FolderActionFixture : public ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    // Cleared after the base set-up, so events recorded during that set-up are dropped as well.
    journal().clear();
  }
  // A live folder row on the local root at `path` under `parent`, claimed by `library`. A top
  // folder stands for one imported on this computer (a place chosen here) unless `chosen` is false.
  int64_t add_folder_row(const std::string& key, std::optional<int64_t> parent, const std::filesystem::path& path,
                         const std::string& library = "default", bool make_dir = true, bool chosen = true) {
    // With make_dir false the row exists without this helper creating its directory, which suits
    // tests of missing folders.
    if (make_dir) std::filesystem::create_directories(path);
    const Revision rev = next_revision();
    // rel_path is the absolute path without its leading slash: /tmp/a/B gives the name B and the
    // rel_path tmp/a/B under endpoint 1. The path must therefore be absolute.
    exec(fmt::format("INSERT INTO folders (uuid, parent_id, name, endpoint_id, rel_path, revision_hlc, "
                     "revision_actor_id, created_at_ms, updated_at_ms, import_library_id) VALUES ('{}', {}, '{}', 1, "
                     "'{}', '{}', '{}', 1, 1, '{}')",
                     util::new_uuid(), parent ? std::to_string(*parent) : "NULL", path.filename().string(),
                     path.string().substr(1), rev.hlc, rev.actor_id, library));
    // The new row is found as the highest id, so nothing else may insert folders between these two
    // statements.
    folders_[key] = scalar("SELECT max(id) FROM folders");
    paths_[key] = path;
    if (!parent && chosen) choose(1, path.string().substr(1), path);
    return folders_[key];
  }
  // Folders made by add_folder_row come first; other keys fall back to the base fixture.
  std::filesystem::path path_of(const std::string& key) const {
    if (auto it = paths_.find(key); it != paths_.end()) return it->second;
    return folder_path(key);
  }
  // An item in a folder made by add_folder_row (add_item knows only the fixture's folders).
  int64_t add_item_in(const std::string& key, const std::string& name, const std::string& library = "default",
                      bool create_file = true) {
    // The directory is created even when create_file is false; only the file is left out.
    std::filesystem::create_directories(path_of(key));
    // The temporary stream closes at the end of this statement, so the size read below is
    // complete. For a.jpg the text is "bytes of a.jpg", 14 bytes.
    if (create_file) std::ofstream(path_of(key) / name, std::ios::binary) << "bytes of " << name;
    // The item is first added under the fixture's folder A, then its location is pointed at the
    // wanted folder. The file was already handled above, hence create_file is false.
    const int64_t id = add_item({.name = name, .folder = "A", .imported_at = ++clock_, .create_file = false});
    exec(fmt::format("UPDATE locations SET folder_id = {}, byte_size = {} WHERE resource_id = (SELECT "
                     "master_resource_id FROM assets WHERE id = {})",
                     folder_id(key), create_file ? static_cast<int64_t>(std::filesystem::file_size(path_of(key) / name)) : 0,
                     id));
    if (library != "default") exec(fmt::format("UPDATE assets SET library_id = '{}' WHERE id = {}", library, id));
    return id;
  }
  // A failed read marks the test as failed but lets it go on with an empty path.
  std::string item_path(int64_t id) {
    auto m = get_media_item(*db_, id);
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    return m ? m->path : std::string();
  }
  // Empty both when the item has no parent and when it can't be read.
  std::optional<int64_t> item_parent(int64_t id) {
    auto m = get_media_item(*db_, id);
    return m ? m->parent_id : std::nullopt;
  }
  bool folder_trashed(int64_t id) {
    return scalar(fmt::format("SELECT trashed_at_ms IS NOT NULL FROM folders WHERE id = {}", id)) != 0;
  }
  bool folder_tombstoned(int64_t id) {
    return scalar(fmt::format("SELECT deleted_hlc IS NOT NULL FROM folders WHERE id = {}", id)) != 0;
  }
  bool item_tombstoned(int64_t id) {
    return scalar(fmt::format("SELECT deleted_hlc IS NOT NULL FROM assets WHERE id = {}", id)) != 0;
  }
  std::optional<int64_t> item_trashed_at(int64_t id) {
    // Null is checked in a query of its own, since scalar gives a plain number that can't stand
    // for "not trashed".
    if (scalar(fmt::format("SELECT trashed_at_ms IS NULL FROM assets WHERE id = {}", id))) return std::nullopt;
    return scalar(fmt::format("SELECT trashed_at_ms FROM assets WHERE id = {}", id));
  }

  std::map<std::string, std::filesystem::path> paths_;
  // Raised before each use, so the first item is imported at 101, the next at 102, and import
  // order follows the order of the calls.
  int64_t clock_ = 100;
};

}  // namespace kz::media_lib::test
