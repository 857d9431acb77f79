#include "e2e/toggle_work.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "e2e-core/encrypt.hpp"
#include "e2e-core/resume.hpp"
#include "e2e/e2e_test_support.hpp"
#include "e2e/toggle_fixture.hpp"
#include "fs-support-testing/files.hpp"
#include "media_lib/media/dao/resource_dao.hpp"

namespace kz::e2e {
namespace {

namespace fs = std::filesystem;

void write_plain_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  fs_support::testing::write_plain_file(path, text);
}

// The sweep over a real library: what its rows name is never removed.
class ToggleWorkTest : public test::ToggleFixture {
 protected:
  std::string checkpoint_text(std::string_view mode, const std::string& input) {
    return e2e_core::encode_checkpoint(
        e2e_core::build_checkpoint(mode, input, {10, 1}, "vault-1", "file-1", 10, 65536, "chunk_counter", "v1"));
  }
  // A partial file of `output` with a checkpoint naming `input` and the direction.
  void plant(const fs::path& output, std::string_view mode, const std::string& input) {
    const auto paths = e2e_core::partial_paths(output);
    write_plain_file(paths.partial, "partial bytes");
    write_plain_file(paths.checkpoint, checkpoint_text(mode, input));
  }
  // The files under the person's folder, the vault media folder and the thumbnail folder,
  // relative to the test's folder.
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (const fs::path& d : {user_, paths_.vault_media_dir, paths_.thumbnails_dir}) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        // The application's data folder is named "appdata" here, wherever the fixture put it.
        const fs::path in_data = fs::relative(it->path(), paths_.data_dir);
        out.push_back(!in_data.empty() && *in_data.begin() != ".." ? (fs::path("appdata") / in_data).string()
                                                                    : fs::relative(it->path(), dir_.path()).string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<fs::path> sweep() {
    return remove_interrupted_toggle_outputs({paths_.e2e_dir, paths_.vault_media_dir, paths_.thumbnails_dir}, *db_);
  }

  // A whole encrypted file of the test's vault at `output`, made from `input`.
  void encrypt_to(const fs::path& input, const fs::path& output) {
    fs::create_directories(output.parent_path());
    e2e_core::EncryptFileRequest req;
    req.session_id = session_.id;
    req.input_path = input.string();
    req.output_path = output.string();
    auto done = e2e_core::encrypt_file(session_.vault_id, session_.vault_key.span(), req);
    ASSERT_TRUE(done) << done.error();
  }
  // How many notes the toggle-work folder holds.
  std::size_t notes() const {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(toggle_work_dir(e2e_), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  fs::path e2e_ = paths_.e2e_dir;
  fs::path media_ = paths_.vault_media_dir;
  fs::path user_ = dir_ / "user";
};

// In a person's own folder only the partial files whose checkpoint names the noted source and
// direction go; a note held by a running toggle keeps everything it names.
TEST_F(ToggleWorkTest, NotesDecideWhatGoesInAPersonsFolder) {
  const std::string input = (user_ / "movie.mp4").string();
  write_plain_file(input, "plain");
  plant(user_ / "abc.kze", "encrypt", input);                       // the note's unfinished output
  plant(user_ / "other.kze", "encrypt", (user_ / "x.mp4").string());  // another source's
  plant(user_ / "movie (1).mp4", "decrypt", input);                 // the other direction
  write_plain_file(user_ / "download.partial", "a file of the person's own");
  // A checkpoint whose partial file went (a kill between the rename and its removal).
  write_plain_file(user_ / "done.kze.partial.checkpoint.json", checkpoint_text("encrypt", input));
  const auto before = left();
  {
    auto held = ToggleWorkNote::begin(e2e_, "encrypt", input, user_);
    EXPECT_TRUE(sweep().empty()) << "a running toggle's output stays";
    EXPECT_EQ(left(), before);
  }  // the step ended without finishing: the note stays, unlocked
  const auto removed = sweep();
  EXPECT_EQ(removed.size(), 3u);
  EXPECT_EQ(left(), (std::vector<std::string>{"user/download.partial", "user/movie (1).mp4.partial",
                                              "user/movie (1).mp4.partial.checkpoint.json", "user/movie.mp4",
                                              "user/other.kze.partial", "user/other.kze.partial.checkpoint.json"}));
  EXPECT_TRUE(fs::is_empty(toggle_work_dir(e2e_))) << "the note went with its outputs";

  // A finished step leaves no note behind.
  auto finished = ToggleWorkNote::begin(e2e_, "decrypt", input, user_);
  EXPECT_FALSE(fs::is_empty(toggle_work_dir(e2e_)));
  finished.finish();
  EXPECT_TRUE(fs::is_empty(toggle_work_dir(e2e_)));
}

// A note that names its output vouches for the finished file there when it was written after the
// note, unless a row names it; a file that was there before the note stays.
TEST_F(ToggleWorkTest, ANotedOutputGoesUnlessARowNamesItOrItWasThereBefore) {
  const std::string input = (user_ / "clip.mp4").string();
  write_plain_file(input, "plain");
  const fs::path finished = media_ / "vault-1" / "7" / "0f0e.kze";
  {
    auto note = ToggleWorkNote::begin(e2e_, "encrypt", input, finished.parent_path(), finished);
    write_plain_file(finished, "finished, its rows never committed");
  }
  const int64_t id = add_item({.name = "named.mp4"});
  {
    auto note = ToggleWorkNote::begin(e2e_, "encrypt", input, user_, fs::path(item_path(id)));
  }
  // Changed after the note, as the step's own output would be: only the row keeps it.
  fs::last_write_time(item_path(id), fs::file_time_type::clock::now() + std::chrono::minutes(1));
  const fs::path older = user_ / "older.mp4";
  write_plain_file(older, "the person's own file, there before the note");
  fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(2));
  {
    auto note = ToggleWorkNote::begin(e2e_, "decrypt", input, user_, older);
  }
  const auto removed = sweep();
  EXPECT_EQ(removed, std::vector<fs::path>{finished});
  EXPECT_FALSE(fs::exists(finished.parent_path())) << "the item folder it leaves empty goes too";
  EXPECT_TRUE(fs::exists(item_path(id))) << "a file a row names stays";
  EXPECT_TRUE(fs::exists(older));
  EXPECT_TRUE(fs::is_empty(toggle_work_dir(e2e_)));
}

// In the vault media folder and under the sealed covers the partial files their checkpoints
// vouch for go, with the item folder they leave empty; a file that only carries such a name, a
// file a row names and a file still being written stay.
TEST_F(ToggleWorkTest, TheAppsOwnFoldersLoseOnlyVouchedPartialFiles) {
  const fs::path item = media_ / "vault-1" / "42";
  plant(item / "0f0e.kze", "encrypt", "/src/a.mp4");
  write_plain_file(media_ / "vault-1" / "43" / "done.kze", "finished");
  write_plain_file(media_ / "vault-1" / "43" / "1a2b.partial", "a vault file named so by an older pattern");
  write_plain_file(media_ / "vault-1" / "43" / "3c4d.kze.partial.checkpoint.json", "not a checkpoint");
  plant(media_ / "vault-1" / "stray.kze", "encrypt", "/src/b.mp4");  // not in an item folder
  const std::string input = (user_ / "busy.mp4").string();
  plant(media_ / "vault-1" / "44" / "busy.kze", "encrypt", input);
  auto held = ToggleWorkNote::begin(e2e_, "encrypt", input, media_ / "vault-1" / "44");
  plant(paths_.thumbnails_dir / "sealed" / "ab" / "cd" / "abcd0001.jpg.kze", "encrypt", "/cache/x.tmp");
  // A cover the rows name, whose name an older pattern made end like a partial file.
  const int64_t id = add_item({.name = "covered.mp4"});
  const std::string cover = "sealed/ab/cd/abcd0002.jpg.partial";
  write_plain_file(paths_.thumbnails_dir / cover, "sealed cover");
  write_plain_file(paths_.thumbnails_dir / (cover + ".checkpoint.json"), checkpoint_text("encrypt", "/cache/y.tmp"));
  ASSERT_TRUE(media_lib::set_media_thumbnail(*db_, id, cover));

  const auto removed = sweep();
  EXPECT_EQ(removed.size(), 5u);
  EXPECT_FALSE(fs::exists(item)) << "the item folder emptied by the sweep goes too";
  EXPECT_EQ(left(), (std::vector<std::string>{"appdata/e2e/media/vault-1/43/1a2b.partial",
                                              "appdata/e2e/media/vault-1/43/3c4d.kze.partial.checkpoint.json",
                                              "appdata/e2e/media/vault-1/43/done.kze",
                                              "appdata/e2e/media/vault-1/44/busy.kze.partial",
                                              "appdata/e2e/media/vault-1/44/busy.kze.partial.checkpoint.json",
                                              "appdata/e2e/media/vault-1/stray.kze.partial",
                                              "appdata/e2e/media/vault-1/stray.kze.partial.checkpoint.json",
                                              "cache/video_thumbs/sealed/ab/cd/abcd0002.jpg.partial"}));

  // What a running process writes stays, told by the note it holds, not by the files' times:
  // a toggle step's partial file by its checkpoint, a cover being sealed by its name.
  plant(item / "new.kze", "encrypt", "/src/c.mp4");
  const fs::path sealing = paths_.thumbnails_dir / "sealed" / "ef" / "01" / "ef010003.jpg.kze";
  plant(sealing, "encrypt", "/cache/z.tmp");
  {
    auto running = ToggleWorkNote::begin(e2e_, "encrypt", "/src/c.mp4", item);
    auto cover = CoverWorkNote::begin(e2e_);
    ASSERT_TRUE(cover.writes(sealing));
    EXPECT_TRUE(sweep().empty());
    EXPECT_TRUE(fs::exists(item / "new.kze.partial"));
    EXPECT_TRUE(fs::exists(sealing.string() + ".partial"));
  }
  // The same files once their writers are gone (killed: the notes stay, unlocked) go at once.
  EXPECT_EQ(sweep().size(), 4u);
  EXPECT_FALSE(fs::exists(item / "new.kze.partial"));
  EXPECT_FALSE(fs::exists(sealing.string() + ".partial"));
  EXPECT_EQ(notes(), 1u) << "only the running step's note of folder 44 is left";
}

// Without the rows nothing can be told apart: a start that cannot read them removes nothing and
// keeps every note, so that the next start that can read them clears what the notes vouch for.
TEST_F(ToggleWorkTest, ANoteStaysUntilTheRowsCanBeRead) {
  const std::string input = (user_ / "movie.mp4").string();
  write_plain_file(input, "plain");
  plant(user_ / "abc.kze", "encrypt", input);
  { auto note = ToggleWorkNote::begin(e2e_, "encrypt", input, user_); }
  const auto before = left();
  exec("ALTER TABLE contents RENAME TO contents_set_aside");
  EXPECT_TRUE(sweep().empty());
  EXPECT_EQ(left(), before);
  EXPECT_EQ(notes(), 1u) << "the note stays while the rows cannot be read";
  exec("ALTER TABLE contents_set_aside RENAME TO contents");
  EXPECT_EQ(sweep().size(), 2u);
  EXPECT_EQ(left(), std::vector<std::string>{"user/movie.mp4"});
  EXPECT_EQ(notes(), 0u);
}

// A finished output the note names is the step's own by what it can check, not by its time: its
// name carries the random token the step chose, or (a decrypted file) it is exactly as long as
// the plaintext of the encrypted source. Times older than the note's (a FAT volume, a share with
// another clock) change nothing; a file that fails the check stays, whatever its time.
TEST_F(ToggleWorkTest, ANotedOutputIsKnownByItsTokenOrLengthNotByItsTime) {
  const fs::path plain = user_ / "clip.mp4";
  write_plain_file(plain, std::string(5000, 'p'));
  const fs::path sealed = user_ / "clip.kze";
  encrypt_to(plain, sealed);
  if (HasFatalFailure()) return;
  struct Case {
    std::string label;
    std::string mode;
    fs::path input;
    fs::path output;
    std::string token;
    std::string bytes;
    bool goes;
  };
  const std::string token = "4b1c7d2e-0f3a-4e5b-8c6d-7e8f9a0b1c2d";
  const std::vector<Case> cases = {
      {"encrypted, the token in its name", "encrypt", plain, media_ / "v" / "7" / (token + ".kze"), token, "e", true},
      {"encrypted in place by a pattern", "encrypt", plain, user_ / ("x" + token + "y.kze"), token, "e", true},
      {"encrypted, a name without the token", "encrypt", plain, user_ / "other.kze", token, "e", false},
      {"decrypted, the plaintext's length", "decrypt", sealed, user_ / "clip (1).mp4", "", std::string(5000, 'q'), true},
      {"decrypted, another length", "decrypt", sealed, user_ / "clip (2).mp4", "", std::string(4999, 'q'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      auto note = ToggleWorkNote::begin(e2e_, c.mode, c.input.string(), c.output.parent_path(), c.output,
                                        session_.vault_id, c.token);
      write_plain_file(c.output, c.bytes);
    }
    const auto noted = fs::last_write_time(*fs::directory_iterator(toggle_work_dir(e2e_)));
    fs::last_write_time(c.output, noted - std::chrono::hours(1));
    const auto removed = sweep();
    EXPECT_EQ(removed, c.goes ? std::vector<fs::path>{c.output} : std::vector<fs::path>{});
    EXPECT_EQ(fs::exists(c.output), !c.goes);
    EXPECT_EQ(notes(), 0u);
  }
  EXPECT_TRUE(fs::exists(plain) && fs::exists(sealed)) << "the sources stay";
}

// A note that says its source goes once the rows name the new file: the next start removes the
// source only when the rows name that file (the commit happened) and no row names the source;
// before the commit the source stays and the unnamed new file goes. A new file that is not
// whole keeps the source and the note.
TEST_F(ToggleWorkTest, ASourceGoesAtTheNextStartOnlyOnceTheRowsNameItsNewFile) {
  struct Case {
    std::string label;
    bool committed;      // a row names the new file
    bool source_named;   // a row still names the source
    bool whole;          // the new file is a whole encrypted file
    bool source_goes;
    bool note_stays;
  };
  const std::vector<Case> cases = {
      {"the rows name the new file", true, false, true, true, false},
      {"killed before the commit", false, false, true, false, false},
      {"a row still names the source", true, true, true, false, false},
      {"the new file is not whole", true, false, false, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string tag = std::to_string(++n);
    const int64_t source_item = add_item({.name = "source-" + tag + ".mp4"});
    const fs::path source = item_path(source_item);
    fs::path output = media_ / "v" / tag / ("0f0e0d0c-" + tag + ".kze");
    if (c.committed) {
      const int64_t named = add_item({.name = "vault-" + tag + ".kze", .create_file = false});
      output = item_path(named);
    }
    encrypt_to(source, output);
    if (HasFatalFailure()) return;
    if (!c.whole) fs::resize_file(output, fs::file_size(output) - 1);
    if (!c.source_named) exec("UPDATE locations SET file_name = 'elsewhere.mp4' WHERE id = " +
                              std::to_string(master_location(source_item)));
    {
      auto note = ToggleWorkNote::begin(e2e_, "encrypt", source.string(), output.parent_path(), output,
                                        session_.vault_id, output.stem().string());
      ASSERT_TRUE(note.source_goes_once_named(output));
    }
    (void)sweep();
    EXPECT_EQ(fs::exists(source), !c.source_goes);
    EXPECT_EQ(fs::exists(output), c.committed) << "an unnamed new file goes, a named one stays";
    EXPECT_EQ(notes(), c.note_stays ? 1u : 0u);
    if (c.note_stays) {
      // Whole again (say, its volume back): the next start finishes the job.
      fs::remove(output);
      encrypt_to(source, output);
      (void)sweep();
      EXPECT_FALSE(fs::exists(source));
      EXPECT_EQ(notes(), 0u);
    }
  }
}

// Cover work cut short by a kill (its note left, no process holding it) is settled at the next
// start, whatever moment the kill came: the files it wrote that no row names go, and once a row
// names one of them the cover it replaced goes too. A vault item whose row still names a plain
// cover lets it go (nothing can be sealed without the open vault; the backfill makes a new one),
// so no plain picture of it is left. A file another row names stays.
TEST_F(ToggleWorkTest, CoverWorkCutShortIsSettledAtTheNextStart) {
  struct Case {
    std::string label;
    bool vault;     // sealing the cover of a vault item; else the plain cover of an item decrypted
    bool whole;     // the new cover was finished (else only its partial file and checkpoint)
    bool recorded;  // the item's row names the new cover
    bool shared;    // another item's row names the old cover too
  };
  const std::vector<Case> cases = {
      {"sealing, killed while the sealed cover was written", true, false, false, false},
      {"sealing, killed once the sealed cover was whole", true, true, false, false},
      {"sealing, killed once the row named the sealed cover", true, true, true, false},
      {"sealing, the old cover shown by another item too", true, true, false, true},
      {"unsealing, killed before the row named the plain cover", false, true, false, false},
      {"unsealing, killed once the row named the plain cover", false, true, true, false},
  };
  const fs::path& thumbs = paths_.thumbnails_dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string tag = std::to_string(++n);
    const int64_t id = add_item({.name = "covered-" + tag + ".mp4"});
    if (c.vault) {
      ASSERT_TRUE(toggle(id, true, "app_data"));
    }
    const std::string hex = "abcd" + std::string(27, '0') + tag;
    const std::string plain_rel = "ab/cd/" + hex + ".jpg";
    const std::string sealed_rel = "sealed/ab/cd/" + hex + ".jpg.kze";
    const std::string old_rel = c.vault ? plain_rel : sealed_rel;
    const std::string new_rel = c.vault ? "sealed/ab/cd/" + hex + "f.jpg.kze" : "ab/cd/" + hex + "f.jpg";
    write_plain_file(thumbs / old_rel, "the old cover");
    ASSERT_TRUE(media_lib::set_media_thumbnail(*db_, id, old_rel));
    int64_t other = 0;
    if (c.shared) {
      other = add_item({.name = "sharing-" + tag + ".mp4"});
      ASSERT_TRUE(media_lib::set_media_thumbnail(*db_, other, old_rel));
    }
    {
      auto note = CoverWorkNote::begin(e2e_, {thumbs / old_rel});
      ASSERT_TRUE(note.writes(thumbs / new_rel));
      if (c.whole) {
        write_plain_file(thumbs / new_rel, "the new cover");
      } else {
        plant(thumbs / new_rel, "encrypt", (paths_.cover_capture_dir / "x.tmp").string());
      }
      if (c.recorded) {
        ASSERT_TRUE(media_lib::set_media_thumbnail(*db_, id, new_rel));
      }
    }  // killed: the note stays, its lock gone

    (void)sweep();
    const auto cover = media_lib::get_media_item(*db_, id)->thumbs.value_or("");
    const bool old_left = fs::exists(thumbs / old_rel);
    if (c.recorded) {
      EXPECT_EQ(cover, new_rel);
      EXPECT_TRUE(fs::exists(thumbs / new_rel));
      EXPECT_FALSE(old_left) << "the cover it replaced";
    } else if (c.vault) {
      EXPECT_EQ(cover, "") << "a vault item names no plain cover";
      EXPECT_EQ(old_left, c.shared) << "the plain cover goes unless another row names it";
    } else {
      EXPECT_EQ(cover, old_rel) << "an item out of the vault keeps the sealed cover its row names";
      EXPECT_TRUE(old_left);
    }
    if (c.shared) {
      EXPECT_EQ(media_lib::get_media_item(*db_, other)->thumbs.value_or(""), old_rel);
    }
    // Whatever the kill: nothing in the thumbnail folder that no row names, no note left.
    std::set<std::string> named;
    for (int64_t item : {id, other}) {
      if (item == 0) continue;
      if (auto rel = media_lib::get_media_item(*db_, item)->thumbs; rel && !rel->empty()) named.insert(*rel);
    }
    for (const auto& f : test::files_under(thumbs)) {
      if (f.find(hex) == std::string::npos) continue;
      EXPECT_TRUE(named.contains(f)) << f << " is named by no row";
    }
    EXPECT_EQ(notes(), 0u);
    EXPECT_TRUE(sweep().empty()) << "a second start finds nothing more";
    if (HasFatalFailure()) return;
  }
}

// With the rows unreadable a start changes nothing of cover work either: no row lets its cover
// go, no file is removed, the note stays; the next start that reads them settles it.
TEST_F(ToggleWorkTest, CoverWorkWaitsForRowsThatCanBeRead) {
  const int64_t id = add_item({.name = "covered.mp4"});
  ASSERT_TRUE(toggle(id, true, "app_data"));
  const fs::path& thumbs = paths_.thumbnails_dir;
  const std::string plain_rel = "ab/cd/abcd0000000000000000000000000001.jpg";
  const std::string sealed_rel = "sealed/ab/cd/abcd0000000000000000000000000002.jpg.kze";
  write_plain_file(thumbs / plain_rel, "plain cover");
  ASSERT_TRUE(media_lib::set_media_thumbnail(*db_, id, plain_rel));
  {
    auto note = CoverWorkNote::begin(e2e_, {thumbs / plain_rel});
    ASSERT_TRUE(note.writes(thumbs / sealed_rel));
    write_plain_file(thumbs / sealed_rel, "sealed cover");
  }
  const auto before = left();
  exec("ALTER TABLE contents RENAME TO contents_set_aside");
  EXPECT_TRUE(sweep().empty());
  EXPECT_EQ(left(), before);
  EXPECT_EQ(notes(), 1u);
  exec("ALTER TABLE contents_set_aside RENAME TO contents");
  EXPECT_EQ(media_lib::get_media_item(*db_, id)->thumbs.value_or(""), plain_rel);
  EXPECT_EQ(sweep().size(), 2u);
  EXPECT_EQ(media_lib::get_media_item(*db_, id)->thumbs.value_or(""), "");
  EXPECT_FALSE(fs::exists(thumbs / plain_rel));
  EXPECT_FALSE(fs::exists(thumbs / sealed_rel));
  EXPECT_EQ(notes(), 0u);
}

}  // namespace
}  // namespace kz::e2e
