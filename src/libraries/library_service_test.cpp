/*
 * Checks listing, creating, renaming, hiding, switching and deleting of libraries against a test
 * database, mixing service calls with raw SQL that sets rows up or inspects them. The fixture
 * opens two vault sessions, and a LibraryAccess tells a call which library is open and which
 * vault, if any, is unlocked. Tests of refusals compare the error code or message, and several
 * then read the tables to see that nothing changed. SetUp has to run before access() gets a
 * session, because the session ids come from it.
 */
#include "libraries/library_service.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "e2e-core/app_values.hpp"
#include "e2e-core/config.hpp"
#include "e2e-core/secret.hpp"
#include "e2e-core/session.hpp"
#include "libraries/last_opened.hpp"
#include "media_lib/collections/collection_service.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "util-common/id.hpp"

namespace kz::libraries {
namespace {

namespace fs = std::filesystem;
using app_file::ErrorCode;
using media_lib::test::ItemSpec;

// Fills all 32 bytes with one value, so equal fills give equal keys. The fixture relies on this to
// rebuild a vault's key from 0xA1 or 0xB2 when it needs the key again.
e2e_core::SecretBytes key_of(uint8_t fill) {
  std::vector<uint8_t> bytes(32, fill);
  return e2e_core::SecretBytes(std::span<const uint8_t>(bytes));
}

// Copies out.size() elements from the start of the derived tag whatever its length, so the derived
// tag must have at least as many elements as a ScopeTag.
media_lib::ScopeTag scope_of(const e2e_core::SecretBytes& key) {
  auto tag = e2e_core::scope_tag_for_key(key.span());
  media_lib::ScopeTag out{};
  std::copy_n(tag.begin(), out.size(), out.begin());
  return out;
}

// Adds two unlocked vaults to the media fixture. Items made with `vault` carry vault A's tag, so
// vault B plays the open vault that owns none of them.
class LibraryServiceTest : public media_lib::test::MediaLibraryFixture {
 protected:
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    e2e_core::install_config(e2e_core::application_core_config());
    auto a = sessions_.open_session("vault-a", 1, 3600, key_of(0xA1));
    auto b = sessions_.open_session("vault-b", 1, 3600, key_of(0xB2));
    // Both results are dereferenced next, so a session that failed to open has to end the set-up
    // here.
    ASSERT_TRUE(a && b);
    session_a_ = a->id;
    session_b_ = b->id;
    vault_tag_ = scope_of(key_of(0xA1));  // items made with `vault` belong to vault A
  }

  // The access of a moment: the open library and the session of the open vault (if any).
  LibraryAccess access(std::optional<std::string> session, std::string active = "default") {
    LibraryAccess out;
    out.active_library = std::move(active);
    out.hide_tag = hide_tag(sessions_, session);
    out.vault_unlocked = session.has_value();
    // Only the two fixture sessions are expected: an id other than session_a_ is taken for vault B
    // and gets the 0xB2 key. Without a session the filter keeps its default value.
    if (session) out.vault = media_lib::VaultFilter::public_and_vault(scope_of(key_of(session == session_a_ ? 0xA1 : 0xB2)));
    return out;
  }

  // An error is recorded as a test failure and gives an empty list, so the test goes on.
  std::vector<LibraryInfo> list(const LibraryAccess& a) {
    auto view = list_library_view(*db_, a, dir_.path(), dir_.path() / "folder-ui.json");
    EXPECT_TRUE(view) << (view ? "" : view.error().message);
    if (!view) return {};
    // The store path comes back relative to the folder given before it: dir_/folder-ui.json is
    // reported as folder-ui.json.
    EXPECT_EQ(view->folder_ui_store_path, "folder-ui.json");
    return view->libraries;
  }

  // Returns the new id, or an empty string after recording a failure.
  std::string create(std::string_view name, std::optional<std::string> session = std::nullopt) {
    auto info = create_library(*db_, access(session), name);
    EXPECT_TRUE(info) << (info ? "" : info.error().message);
    return info ? info->id : std::string();
  }

  // Adds the item first and then moves it with SQL. The library id needs no row in the libraries
  // table, which is how the tests get items of a library that nobody created.
  int64_t item_in(const std::string& library, ItemSpec spec) {
    const int64_t id = add_item(spec);
    exec(fmt::format("UPDATE assets SET library_id = '{}' WHERE id = {}", library, id));
    return id;
  }

  // The ids below mean something only together with this store, since access() hands both to
  // hide_tag.
  e2e_core::SessionStore sessions_;
  std::string session_a_;
  std::string session_b_;
};

TEST_F(LibraryServiceTest, AFreshDatabaseListsTheOpenDefaultLibrary) {
  auto libs = list(access(std::nullopt));
  ASSERT_EQ(libs.size(), 1u);
  // Nothing created this library, yet it is listed, with creation time 0 and both counts at 0.
  EXPECT_EQ(libs[0], (LibraryInfo{"default", "My Library", 0, true, true, false, 0, 0}));
}

// A library id that only items mention is listed as a "Recovered Library", created when its
// earliest item was: orphan-1 has items at 3000 and 2000, so it gets 2000. The default library
// comes first and the others follow by creation time, here 2000, 5000 and 7000.
TEST_F(LibraryServiceTest, OrphansSortingAndCountsUnderEachVaultState) {
  const std::string newer = create("Newer");
  // 5000 lies between the two orphans, so the expected order shows that stored and recovered
  // libraries are sorted together.
  exec("UPDATE libraries SET created_at_ms = 5000 WHERE id = '" + newer + "'");
  item_in("default", {.name = "pub.jpg", .imported_at = 100});
  const int64_t trashed = item_in("default", {.name = "trash.jpg", .imported_at = 100});
  exec(fmt::format("UPDATE assets SET trashed_at_ms = 1 WHERE id = {}", trashed));
  item_in("default", {.name = "vault.jpg", .imported_at = 100, .vault = true});
  item_in("default", {.name = "hidden.jpg", .imported_at = 100, .hidden = true});
  item_in("orphan-1", {.name = "o1a.jpg", .imported_at = 3000});
  item_in("orphan-1", {.name = "o1b.jpg", .imported_at = 2000});
  item_in("orphan-2", {.name = "o2.jpg", .imported_at = 7000});
  exec("UPDATE assets SET created_at_ms = updated_at_ms");  // creation time as imported

  struct Case {
    std::optional<std::string> session;
    int64_t default_items;  // the trash included, a locked vault's items never
    int64_t default_visible;
  };
  // The default library holds a public, a trashed, a vault A and a hidden item. With no session
  // the vault item is not counted (3) and only pub.jpg is visible (1). Session A counts all 4 and
  // sees all but the trash (3). Session B misses the vault item (3) but sees the hidden one
  // besides pub.jpg (2).
  for (const Case& c : {Case{std::nullopt, 3, 1}, Case{session_a_, 4, 3}, Case{session_b_, 3, 2}}) {
    auto libs = list(access(c.session));
    ASSERT_EQ(libs.size(), 4u);
    EXPECT_EQ(libs[0].id, "default");
    EXPECT_EQ(libs[0].item_count, c.default_items);
    EXPECT_EQ(libs[0].visible_count, c.default_visible);
    EXPECT_EQ(libs[1], (LibraryInfo{"orphan-1", "Recovered Library", 2000, false, false, false, 2, 2}));
    EXPECT_EQ(libs[2].id, newer);
    EXPECT_EQ(libs[3].id, "orphan-2");
    EXPECT_EQ(libs[3].created_at_ms, 7000);
  }

  // Renaming a recovered library gives it a row of its own. The row takes over the creation time
  // derived from the items, 2000, so the library also keeps its place in the list.
  ASSERT_TRUE(rename_library(*db_, access(std::nullopt), "orphan-1", "Found"));
  EXPECT_EQ(text("SELECT name || '/' || created_at_ms FROM libraries WHERE id = 'orphan-1'"), "Found/2000");
  EXPECT_EQ(list(access(std::nullopt))[1].name, "Found");
}

TEST_F(LibraryServiceTest, NamesAreTrimmedCountedInCodePointsAndComparedIgnoringCase) {
  // Stays in place as the library that "ÉTÉ" clashes with, and is renamed further down.
  const std::string ete = create("été");
  const std::string e60(60, 'e');
  std::string multi60;
  // An é takes more than one byte in UTF-8, so this name is well over 60 bytes and is still
  // accepted: the limit counts characters, not bytes.
  for (int i = 0; i < 60; ++i) multi60 += "é";
  struct Case {
    std::string name;
    std::optional<std::string> error;  // none: accepted
  };
  // A clash quotes the trimmed input and not the name already taken: "  my library " collides with
  // the default "My Library" and is reported as "my library". The first case mixes a tab, plain
  // spaces and the ideographic space U+3000, and nothing may be left of it after trimming.
  const std::vector<Case> cases = {
      {" \t\u3000 ", "A library needs a name."},
      {multi60, std::nullopt},
      {multi60 + "é", "Library names can be at most 60 characters."},
      {e60 + "e", "Library names can be at most 60 characters."},
      {"ÉTÉ", "There is already a library named \u201CÉTÉ\u201D."},
      {"  my library ", "There is already a library named \u201Cmy library\u201D."},
  };
  for (const auto& c : cases) {
    auto r = create_library(*db_, access(std::nullopt), c.name);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, ErrorCode::InvalidParam);
      EXPECT_EQ(r.error().message, *c.error);
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
  // The no-break space U+00A0 and the line break are trimmed as well, and the stored name is what
  // remains.
  auto spaced = create_library(*db_, access(std::nullopt), "\u00A0 Trips \n");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->name, "Trips");

  // Renaming to its own name in other case; a bad name is reported before an unknown id.
  EXPECT_TRUE(rename_library(*db_, access(std::nullopt), ete, "ÉTÉ"));
  EXPECT_EQ(text("SELECT name FROM libraries WHERE id = '" + ete + "'"), "ÉTÉ");
  auto bad = rename_library(*db_, access(std::nullopt), "no-such-id", " ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "A library needs a name.");
  auto unknown = rename_library(*db_, access(std::nullopt), "no-such-id", "Fine");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::FileNotFound);
  EXPECT_EQ(unknown.error().message, "Library no-such-id was not found.");

  // A library hidden by vault A does not block its name while A is locked.
  const std::string secret = create("Secret");
  ASSERT_TRUE(set_library_hidden(*db_, access(session_a_), secret, true));
  // The clash check ignores case and covers only what the caller may see. Session A sees "Secret"
  // and is refused, while session B, although it has a vault open, does not see it and gets a
  // second library of that name.
  EXPECT_FALSE(create_library(*db_, access(session_a_), "secret"));
  EXPECT_TRUE(create_library(*db_, access(session_b_), "secret"));
}

TEST_F(LibraryServiceTest, ConcurrentCreatesOfOneNameLeaveOneLibrary) {
  std::vector<std::future<bool>> tasks;
  for (int i = 0; i < 8; ++i) {
    // The async policy gives each call a thread of its own, so the creates can overlap. The
    // default policy could defer them and run them one by one inside get().
    tasks.push_back(std::async(std::launch::async, [&] {
      return create_library(*db_, access(std::nullopt), "Shared").has_value();
    }));
  }
  int created = 0;
  // get() waits for its task, so the row count below is read after all eight have finished.
  for (auto& t : tasks) created += t.get() ? 1 : 0;
  EXPECT_EQ(created, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM libraries WHERE name = 'Shared'"), 1);
}

TEST_F(LibraryServiceTest, HidingNeedsAnOpenVaultAndHidesFromOtherVaults) {
  const std::string lib = create("Private");
  // Showing is refused just like hiding, even though the library is not hidden at this point.
  for (bool hidden : {true, false}) {
    auto r = set_library_hidden(*db_, access(std::nullopt), lib, hidden);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::PermissionDenied);
    EXPECT_EQ(r.error().reason, "VAULT_LOCKED");
  }
  // Here lib is also passed as the open library. An unlocked vault does not lift that refusal, so
  // the session is given to get past the vault check.
  auto open = set_library_hidden(*db_, access(session_a_, lib), lib, true);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, "This library is open. Switch to another library before hiding it.");

  ASSERT_TRUE(set_library_hidden(*db_, access(session_a_), lib, true));
  // Only the length of the stored tag is checked. Which vault it belongs to shows in the lists
  // below.
  EXPECT_EQ(text("SELECT hidden_by FROM libraries WHERE id = '" + lib + "'").size(), 32u);
  // Keeps the list order, so the comparisons below check position as well as id and hidden flag.
  auto ids = [&](const LibraryAccess& a) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& info : list(a)) out.emplace_back(info.id, info.is_hidden);
    return out;
  };
  using V = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(ids(access(std::nullopt)), (V{{"default", false}}));
  EXPECT_EQ(ids(access(session_b_)), (V{{"default", false}}));
  EXPECT_EQ(ids(access(session_a_)), (V{{"default", false}, {lib, true}}));
  EXPECT_EQ(ids(access(std::nullopt, lib)), (V{{"default", false}, {lib, true}}));  // open: always listed

  // Vault B can neither switch to it nor show it again; vault A can.
  auto b_show = set_library_hidden(*db_, access(session_b_), lib, false);
  ASSERT_FALSE(b_show);
  // The code is the one that renaming an unknown id gives, not PermissionDenied, so the answer
  // does not tell vault B that the library exists.
  EXPECT_EQ(b_show.error().code, ErrorCode::FileNotFound);
  media_lib::ActiveLibrary active;
  EXPECT_FALSE(switch_library(*db_, active, access(session_b_), dir_.path() / "libraries.json", lib));
  ASSERT_TRUE(set_library_hidden(*db_, access(session_a_), lib, false));
  EXPECT_EQ(ids(access(std::nullopt)), (V{{"default", false}, {lib, false}}));

  // Hiding the implicit default library gives it a row with its listed name.
  ASSERT_TRUE(set_library_hidden(*db_, access(session_a_, lib), "default", true));
  // The default library could be hidden because lib was passed as the open one; the library that
  // is open is refused.
  EXPECT_EQ(text("SELECT name FROM libraries WHERE id = 'default' AND hidden_by IS NOT NULL"), "My Library");
}

TEST_F(LibraryServiceTest, SwitchingRemembersTheLibraryBeforeOpeningIt) {
  const std::string lib = create("Other");
  const fs::path file = dir_.path() / "libraries.json";
  media_lib::ActiveLibrary active;
  // Opens the file afresh on each call, so it shows what the last switch left on disk.
  auto read = [&] {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return parse_last_opened(s.str());
  };
  ASSERT_TRUE(switch_library(*db_, active, access(std::nullopt), file, lib));
  EXPECT_EQ(active.get(), lib);
  EXPECT_EQ(*read(), LastOpened{lib});
  ASSERT_TRUE(switch_library(*db_, active, access(std::nullopt, lib), file, "default"));
  EXPECT_EQ(active.get(), "default");
  // The default library is remembered as no id at all, not as the text "default".
  EXPECT_EQ(*read(), LastOpened{std::nullopt});

  // A file that cannot be written: the open library stays.
  const fs::path blocked = dir_.path() / "not-a-folder" / "libraries.json";
  { std::ofstream(dir_.path() / "not-a-folder") << "x"; }
  // not-a-folder is a plain file, so nothing can be written below it. The choice is stored before
  // the active library changes, which is why "default" is still active after the error.
  auto r = switch_library(*db_, active, access(std::nullopt), blocked, lib);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::IoError);
  EXPECT_TRUE(r.error().message.starts_with("Could not remember the library to open: ")) << r.error().message;
  EXPECT_EQ(active.get(), "default");
}

TEST_F(LibraryServiceTest, DeleteRefusalsChangeNothing) {
  const std::string full = create("Full");
  const std::string other = create("Other");
  item_in(full, {.name = "a.jpg", .imported_at = 1});
  struct Case {
    std::string id;
    std::optional<std::string> move_to;
    std::string active;
    std::string message;
  };
  // The cases share one database and count on each refusal leaving it unchanged. The first three
  // name a valid target, so the refusal comes from the library to be deleted. The last three name
  // a library that could be deleted, so it comes from the target or from the lack of one.
  const std::vector<Case> cases = {
      {"default", other, "default", "The default library can't be deleted."},
      {full, other, full, "This library is open. Switch to another library before deleting it."},
      {"nope", other, "default", "Library nope was not found."},
      {full, "nope", "default", "Library nope was not found."},
      {full, full, "default", "Pick another library to move its items to."},
      {full, std::nullopt, "default", "This library still has items. Pick a library to move them to."},
  };
  for (const auto& c : cases) {
    auto r = delete_library(*db_, access(std::nullopt, c.active), c.id, c.move_to);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  // The two rows are Full and Other. The default library has no row, because nothing in this test
  // wrote one.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM libraries WHERE deleted_hlc IS NULL"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets WHERE library_id = '" + full + "'"), 1);
}

TEST_F(LibraryServiceTest, DeleteMovesItemsCollectionsAndClaimsThenTombstones) {
  const std::string gone = create("Gone");
  const std::string target = create("Target");
  item_in(gone, {.name = "a.jpg", .imported_at = 1});
  // The delete below runs with no vault open, yet this trashed vault item has to move too. Left
  // behind, it would still name the deleted library; the expected count of 2 includes it.
  const int64_t trashed = item_in(gone, {.name = "b.jpg", .imported_at = 1, .vault = true});
  exec(fmt::format("UPDATE assets SET trashed_at_ms = 1 WHERE id = {}", trashed));
  ASSERT_TRUE(media_lib::create_collection(*db_, gone, "Album"));
  // There is no WHERE, so every folder imports into the library that is about to go.
  exec("UPDATE folders SET import_library_id = '" + gone + "'");

  ASSERT_TRUE(delete_library(*db_, access(std::nullopt), gone, target));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets WHERE library_id = '" + target + "'"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM collections WHERE library_id = '" + target + "' AND deleted_hlc IS NULL"), 1);
  // IS NOT also counts folders whose claim is NULL, so a claim that was cleared and not moved
  // would show up here. With <> such a row would be passed over.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE import_library_id IS NOT '" + target + "'"), 0);
  // The comparison gives 1 only when both stamps are set and equal, so it proves the tombstone and
  // its shared revision in one go.
  EXPECT_EQ(scalar("SELECT deleted_hlc = revision_hlc FROM libraries WHERE id = '" + gone + "'"), 1);
  auto listed = list(access(std::nullopt));
  // What is left is the default library and Target.
  EXPECT_EQ(listed.size(), 2u);
}

TEST_F(LibraryServiceTest, DeletingAnEmptyLibraryTombstonesCollectionsAndClearsClaims) {
  const std::string empty = create("Empty");
  auto album = media_lib::create_collection(*db_, empty, "Album");
  ASSERT_TRUE(album);
  exec("UPDATE folders SET import_library_id = '" + empty + "' WHERE id = " + std::to_string(folder_id("A")));
  // No target is needed because the library holds no items. The collection in it does not count as
  // one.
  ASSERT_TRUE(delete_library(*db_, access(std::nullopt), empty, std::nullopt));
  // With no library to move to, the album is marked deleted; its row stays.
  EXPECT_EQ(scalar(fmt::format("SELECT deleted_hlc IS NOT NULL FROM collections WHERE id = {}", album->id)), 1);
  EXPECT_EQ(scalar(fmt::format("SELECT import_library_id IS NULL FROM folders WHERE id = {}", folder_id("A"))), 1);
  EXPECT_EQ(scalar("SELECT deleted_hlc IS NOT NULL FROM libraries WHERE id = '" + empty + "'"), 1);
}

TEST_F(LibraryServiceTest, AFailureAtTheLastStepRollsTheWholeDeleteBack) {
  const std::string gone = create("Gone");
  const std::string target = create("Target");
  item_in(gone, {.name = "a.jpg", .imported_at = 1});
  ASSERT_TRUE(media_lib::create_collection(*db_, gone, "Album"));
  exec("UPDATE folders SET import_library_id = '" + gone + "'");
  // The trigger stops only the update that sets deleted_hlc on a library. The moves of items,
  // collections and folders can therefore run first, and the checks below show that they were
  // undone.
  exec("CREATE TRIGGER fail_tombstone BEFORE UPDATE OF deleted_hlc ON libraries WHEN NEW.deleted_hlc IS NOT NULL "
       "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");

  auto r = delete_library(*db_, access(std::nullopt), gone, target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::DatabaseError);
  EXPECT_EQ(r.error().message, "Could not update the library list: injected failure");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets WHERE library_id = '" + gone + "'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM collections WHERE library_id = '" + gone + "'"), 1);
  // Every folder was given the claim above, so the full folder count is the number to get back.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE import_library_id = '" + gone + "'"),
            scalar("SELECT COUNT(*) FROM folders"));
  EXPECT_EQ(scalar("SELECT deleted_hlc IS NULL FROM libraries WHERE id = '" + gone + "'"), 1);
}

}  // namespace
}  // namespace kz::libraries
