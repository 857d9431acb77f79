// One file is one file, whatever path names it: two items of one file, one of them naming it
// through another spelling (a link to its folder, a bind mount of its folder, a hard link, the
// same share mounted twice, or the first item's folder replaced by a link to the other item's
// folder, whose file is of another content), and every way a file is taken from where it is done to the first
// item. The other item's file is never gone. Real files, real mounts in a namespace of the
// test's own, a real encrypted library, the real desktop trash and real vault encryption.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "e2e/toggle_fixture.hpp"
#include "fs-support-testing/mount_namespace.hpp"
#include "media_lib/folder/folder_actions.hpp"
#include "media_lib/media/app_trash_service.hpp"
#include "media_lib/media/media_move_service.hpp"
#include "media_lib/media/permanent_delete_service.hpp"
#include "platform/system_trash.hpp"
#include "util-common/id.hpp"

namespace kz::e2e {
namespace {

namespace fs = std::filesystem;
namespace nst = fs_support::testing;

enum class Spelling { Link, Bind, HardLink, ShareTwice, ReplacedByLink };
enum class Op { Trash, Delete, EmptyTrash, Move, VaultMove, Rename };

std::string_view spelling_name(Spelling s) {
  switch (s) {
    case Spelling::Link: return "link to its folder";
    case Spelling::Bind: return "bind of its folder";
    case Spelling::HardLink: return "hard link";
    case Spelling::ShareTwice: return "share mounted twice";
    case Spelling::ReplacedByLink: return "its folder replaced by a link to another item's";
  }
  return "";
}
std::string_view op_name(Op o) {
  switch (o) {
    case Op::Trash: return "trash";
    case Op::Delete: return "permanent delete";
    case Op::EmptyTrash: return "empty trash";
    case Op::Move: return "move";
    case Op::VaultMove: return "vault move";
    case Op::Rename: return "rename";
  }
  return "";
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

class OtherPathsTest : public test::ToggleFixture {
 protected:
  // A live folder row at `path` on the local root, under `parent`.
  int64_t folder_row(const fs::path& path, std::optional<int64_t> parent) {
    const media_lib::Revision rev = media_lib::next_revision();
    exec(fmt::format("INSERT INTO folders (uuid, parent_id, name, endpoint_id, rel_path, revision_hlc, "
                     "revision_actor_id, created_at_ms, updated_at_ms, import_library_id) VALUES ('{}', {}, '{}', 1, "
                     "'{}', '{}', '{}', 1, 1, 'default')",
                     util::new_uuid(), parent ? std::to_string(*parent) : "NULL", path.filename().string(),
                     path.string().substr(1), rev.hlc, rev.actor_id));
    const int64_t id = scalar("SELECT max(id) FROM folders");
    // A top folder stands for one the person imported on this computer.
    if (!parent) choose(1, path.string().substr(1), path);
    return id;
  }
  // An item whose own copy is the file `name` of the folder row `folder`; of the content of
  // `same_content_as` when given (so the two items are duplicates, as two imports of one file
  // make them).
  int64_t add_copy(const std::string& name, int64_t folder, std::optional<int64_t> same_content_as = std::nullopt) {
    const int64_t id = add_item({.name = name, .create_file = false});
    const std::string master = fmt::format("(SELECT master_resource_id FROM assets WHERE id = {})", id);
    exec(fmt::format("UPDATE locations SET folder_id = {}, byte_size = 10 WHERE resource_id = {}", folder, master));
    if (same_content_as) {
      exec(fmt::format("UPDATE asset_resources SET content_id = (SELECT content_id FROM asset_resources WHERE id = "
                       "(SELECT master_resource_id FROM assets WHERE id = {})) WHERE id = {}",
                       *same_content_as, master));
    }
    return id;
  }
  media_lib::MediaItem load(int64_t id) {
    auto m = media_lib::get_media_item(*db_, id);
    return m ? *m : media_lib::MediaItem{};
  }
  // The library of the test, opened again in a child of its own (no connection crosses a fork).
  bool reopen() {
    auto opened = media_lib::setup_database(media_lib::DatabaseSetup{
        dir_ / "data.db", dir_ / "installation.json", true, std::string(media_lib::test::kFixtureDatabaseKey)});
    if (opened) db_ = *opened;
    return opened.has_value();
  }
  bool tombstoned(int64_t id) {
    return scalar(fmt::format("SELECT deleted_hlc IS NOT NULL FROM assets WHERE id = {}", id)) != 0;
  }
};

// The two spellings of one cell: the first item's file and folders, and the other item's.
struct Cell {
  fs::path a_file, b_file, target;
  int64_t a = 0, b = 0, a_folder = 0, target_folder = 0;
};

TEST_F(OtherPathsTest, AFileAnotherItemReachesByAnotherPathIsNeverTakenFromIt) {
  const fs::path app_trash = dir_ / "appdata/.trash";
  db_.reset();  // the child opens its own connection
  const int code = nst::run_in_mount_namespace([&]() -> int {
    if (!reopen()) return 2;
    platform::FreedesktopTrash desktop(platform::TrashPlaces{dir_ / "home/.local/share/Trash",
                                                             static_cast<uint32_t>(::getuid()),
                                                             [] { return fs_support::read_mount_table(); }});
    std::string failures;
    const auto check = [&](bool ok, std::string_view what, Spelling s, Op o) {
      if (!ok) failures += fmt::format("{} × {}: {}\n", spelling_name(s), op_name(o), what);
    };
    int n = 0;
    for (const Spelling s :
         {Spelling::Link, Spelling::Bind, Spelling::HardLink, Spelling::ShareTwice, Spelling::ReplacedByLink}) {
      for (const Op o : {Op::Trash, Op::Delete, Op::EmptyTrash, Op::Move, Op::VaultMove, Op::Rename}) {
        const fs::path cell = dir_ / "cells" / std::to_string(++n);
        // The first item's file, in <data>/V/sub; the move's target folder <data>/T.
        fs::path data = cell / "data";
        fs::create_directories(data);
        if (s == Spelling::ShareTwice && !nst::mount_tmpfs("kz-share", data.c_str())) return 3;
        fs::create_directories(data / "V/sub");
        fs::create_directories(data / "T");
        const std::string bytes = "the one file of cell " + std::to_string(n);
        std::ofstream(data / "V/sub/a.mp4", std::ios::binary) << bytes;
        Cell c;
        c.a_file = data / "V/sub/a.mp4";
        c.target = data / "T";
        const int64_t v = folder_row(data / "V", std::nullopt);
        c.a_folder = folder_row(data / "V/sub", v);
        c.target_folder = folder_row(c.target, std::nullopt);
        // The other spelling of it.
        fs::path b_dir;
        switch (s) {
          case Spelling::Link:
            fs::create_directories(cell / "home");
            fs::create_directory_symlink(data / "V", cell / "home/V");
            b_dir = cell / "home/V";
            break;
          case Spelling::Bind:
            fs::create_directories(cell / "mnt/b");
            if (::mount((data / "V").c_str(), (cell / "mnt/b").c_str(), nullptr, MS_BIND, nullptr) != 0) return 4;
            b_dir = cell / "mnt/b";
            break;
          case Spelling::ShareTwice:
            fs::create_directories(cell / "data2");
            if (::mount(data.c_str(), (cell / "data2").c_str(), nullptr, MS_BIND, nullptr) != 0) return 5;
            b_dir = cell / "data2/V";
            break;
          case Spelling::HardLink:
            fs::create_directories(data / "H/sub");
            fs::create_hard_link(c.a_file, data / "H/sub/a.mp4");
            b_dir = data / "H";
            break;
          case Spelling::ReplacedByLink:
            // The folder moved away and a link to it left in its place: the file there is the
            // other item's, which the library holds as another content.
            fs::rename(data / "V", data / "W");
            fs::create_directory_symlink(data / "W", data / "V");
            b_dir = data / "W";
            break;
        }
        const int64_t bv = folder_row(b_dir, std::nullopt);
        const int64_t b_sub = folder_row(b_dir / "sub", bv);
        c.b_file = b_dir / "sub/a.mp4";
        c.a = add_copy("a.mp4", c.a_folder);
        c.b = add_copy("a.mp4", b_sub, s == Spelling::ReplacedByLink ? std::nullopt : std::optional(c.a));
        if (load(c.b).path != c.b_file.string()) return 6;

        // The first item goes, moves or changes; its file stays where the other item reaches it.
        const bool same_entry = s != Spelling::HardLink;
        switch (o) {
          case Op::Trash: {
            auto r = media_lib::trash_media(app_trash, *db_, std::vector{load(c.a)}, 1'718'000'000'000);
            check(r.has_value(), "trash failed", s, o);
            check(load(c.a).is_deleted, "the item is not in the trash", s, o);
            check(regular(c.a_file), "the shared file left its place", s, o);
            break;
          }
          case Op::Delete:
          case Op::EmptyTrash: {
            if (o == Op::EmptyTrash) {
              auto t = media_lib::trash_media(app_trash, *db_, std::vector{load(c.a)}, 1'718'000'000'000);
              check(t.has_value(), "trash failed", s, o);
            }
            auto r = media_lib::permanently_delete_media_batch(app_trash, *db_, std::vector{load(c.a)}, false, desktop);
            check(r.front() && r.front()->kind == media_lib::PermanentDeleteOutcome::Kind::Deleted, "not deleted", s, o);
            check(tombstoned(c.a), "the item is still there", s, o);
            check(regular(c.a_file), "the shared file left its place", s, o);
            break;
          }
          case Op::Move: {
            auto r = media_lib::move_media(*db_, std::vector<int64_t>{c.a}, c.target_folder);
            if (s == Spelling::ReplacedByLink) {
              // The item's own folder became a link: the one gate opens nothing there, so the
              // move is refused and nothing moves.
              check(!r, "the move was not refused", s, o);
              check(load(c.a).path == c.a_file.string(), "the item moved", s, o);
              break;
            }
            check(r.has_value(), r ? std::string() : "move failed: " + r.error().message, s, o);
            check(load(c.a).path == (c.target / "a.mp4").string(), "the item did not move", s, o);
            check(regular(c.target / "a.mp4") && read_text((c.target / "a.mp4").string()) == bytes,
                  "the moved file is not whole at the target", s, o);
            // The other item reaches the file through a link or a mount the one gate refuses: its
            // row keeps its place, never led anywhere by a path the gate does not open (what was
            // beneath a mount is its own again once the mount goes); a hard link keeps its own.
            check(load(c.b).path == c.b_file.string(), "the other item names " + load(c.b).path, s, o);
            break;
          }
          case Op::VaultMove: {
            auto r = toggle(c.a, true, "in_place", "delete_source");
            if (s == Spelling::ReplacedByLink) {
              // A copy whose folder became a link is read by no road: sealing it answers as a
              // missing file would, and nothing is sealed or removed.
              check(!r && r.error() == "media file does not exist",
                    "not refused as missing: " + (r ? std::string("sealed") : r.error()), s, o);
              check(!load(c.a).is_encrypted, "the item was sealed", s, o);
              break;
            }
            check(r.has_value(), r ? std::string() : "vault move failed: " + r.error(), s, o);
            check(r && r->sources_retained == 1 && r->sources_removed == 0, "the shared plain file was removed", s, o);
            check(load(c.a).is_encrypted, "the item is not encrypted", s, o);
            check(regular(c.a_file), "the shared plain file left its place", s, o);
            break;
          }
          case Op::Rename: {
            auto r = media_lib::rename_folder(*db_, c.a_folder, "sub2", {});
            if (s == Spelling::ReplacedByLink) {
              // The folder's own place became a link: refused there, before any other item counts.
              check(!r && r.error().message.find("a link is on the way") != std::string::npos,
                    "not refused: " + (r ? std::string("renamed") : r.error().message), s, o);
              check(regular(c.a_file), "the folder was renamed", s, o);
            } else if (same_entry) {
              check(!r && r.error().message.find((b_dir / "sub").string()) != std::string::npos,
                    "not refused: " + (r ? std::string("renamed") : r.error().message), s, o);
              check(regular(c.a_file), "the folder was renamed", s, o);
            } else {
              check(r.has_value(), r ? std::string() : "refused: " + r.error().message, s, o);
            }
            break;
          }
        }
        // Whatever happened to the first item, the other one's file is there, whole (moved with
        // the first item's, when one entry).
        const bool moved_away = o == Op::Move && same_entry && s != Spelling::ReplacedByLink;
        const std::string b_path = moved_away ? (c.target / "a.mp4").string() : load(c.b).path;
        check(!tombstoned(c.b) && !load(c.b).is_deleted, "the other item changed", s, o);
        check(regular(b_path) && read_text(b_path) == bytes, "the other item's file " + b_path + " is gone", s, o);
      }
    }
    if (!failures.empty()) std::fprintf(stderr, "%s", failures.c_str());
    return failures.empty() ? 0 : 1;
  });
  if (code == nst::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
  EXPECT_EQ(code, 0);
}

// The other item's copy lies on a share that has stopped answering: whether it is the same file
// cannot be known, so the file counts as shared. The trash comes back once the look at the share
// has waited its limit, and leaves the file where it is; the rename and a move are refused in
// words.
TEST_F(OtherPathsTest, ACopyOnAShareThatDoesNotAnswerKeepsTheFileAndHoldsNoCallForGood) {
  db_.reset();
  const int code = nst::run_in_mount_namespace([&]() -> int {
    if (!reopen()) return 2;
    const fs::path data = dir_ / "data";
    const fs::path nas = dir_ / "nas";
    fs::create_directories(data / "V/sub");
    fs::create_directories(nas);
    std::ofstream(data / "V/sub/a.mp4", std::ios::binary) << "the file";
    const int64_t v = folder_row(data / "V", std::nullopt);
    const int64_t sub = folder_row(data / "V/sub", v);
    const int64_t a = add_copy("a.mp4", sub);
    const int64_t nas_v = folder_row(nas / "V", std::nullopt);
    add_copy("a.mp4", folder_row(nas / "V/sub", nas_v), a);
    const int fd = nst::mount_silent_fuse(nas.c_str());
    if (fd < 0) return nst::kNoMountNamespace;
    int rc = 0;
    auto trashed = media_lib::trash_media(dir_ / "appdata/.trash", *db_, std::vector{load(a)}, 1'718'000'000'000);
    if (!trashed || !load(a).is_deleted) rc = 10;
    if (rc == 0 && !regular(data / "V/sub/a.mp4")) rc = 11;
    if (rc == 0) {
      exec(fmt::format("UPDATE assets SET trashed_at_ms = NULL WHERE id = {}", a));
      auto renamed = media_lib::rename_folder(*db_, sub, "sub2", {});
      const std::string expected = "Another copy of this folder's files, in “" + (nas / "V/sub").string() +
                                   "”, cannot be reached now; the folder keeps its name until it can be checked.";
      if (renamed || renamed.error().message != expected || !regular(data / "V/sub/a.mp4")) {
        std::fprintf(stderr, "rename: %s\n", renamed ? "renamed" : renamed.error().message.c_str());
        rc = 12;
      }
    }
    if (rc == 0) {
      // A move would take the file from where the other copy may name it: refused, nothing moves.
      const int64_t target = folder_row(data / "T", std::nullopt);
      fs::create_directories(data / "T");
      auto moved = media_lib::move_media(*db_, std::vector<int64_t>{a}, target);
      const std::string expected = "Another copy of this file, in “" + (nas / "V/sub").string() +
                                   "”, cannot be reached now; the item stays where it is until it can be checked.";
      if (moved || moved.error().message != expected || !regular(data / "V/sub/a.mp4") ||
          load(a).path != (data / "V/sub/a.mp4").string()) {
        std::fprintf(stderr, "move: %s\n", moved ? "moved" : moved.error().message.c_str());
        rc = 13;
      }
    }
    ::close(fd);
    return rc;
  });
  if (code == nst::kNoMountNamespace) GTEST_SKIP() << "needs root, /dev/fuse and a private mount namespace";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kz::e2e
