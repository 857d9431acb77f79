/*
 * Checks how a format's copies are disposed of and how formats leave and return to items, using
 * real files in a temporary folder. The disposal tests build rows by hand and pass them, with an
 * opened folder or a refusal, to dispose_location_file, then look at what is left on disk and in a
 * fake trash. The catalogue tests go through a real database: they detach or trash formats, plan
 * restores and fold items back, then read the rows with plain SQL. Order matters in many of them,
 * because a folder must be held before it is swapped and copies must be listed before their
 * resource is tombstoned.
 */
#include "media_lib/media/resource_removal_service.hpp"

#include <fcntl.h>

#include <array>
#include <fstream>

#include <fmt/core.h>

#include "app_state/app_paths.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "e2e-core/encrypt.hpp"
#include "media_lib/content/endpoint_resolver.hpp"
#include "media_lib/media/media_resource_service.hpp"
#include "media_lib/media/resource_test_support.hpp"
#include "platform/system_trash.hpp"
#include "platform/system_trash_fake.hpp"
#include "test-support/env.hpp"
#include "util-common/id.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;
using app_file::FileUtilError;

// Turns a result into one string, so a single EXPECT_EQ checks both that a call failed and with
// which text. An unexpected success shows up as "<ok>" in the failure output.
std::string outcome(const SvcResult<auto>& r) {
  if (r) return "<ok>";
  return r.error().message;
}

// Checks the rule twice per case: straight through disposal_for, and through location_disposal
// with the same facts put into a row. Sharing wins over the storage kind, so a shared vault copy
// in a folder is Shared and not Choose. A kind the rule doesn't know falls to Choose, the cautious
// side, because such a file then goes only with the caller's consent. Only vault depends on the
// folder: Choose inside one, Library outside.
TEST(Disposal, TheFiveRowsOfTheRule) {
  struct Case {
    bool shared;
    const char* kind;
    bool in_folder;
    ResourceRemoval expected;
  };
  const Case cases[] = {
      {true, "managed", false, ResourceRemoval::Shared},  {true, "vault", true, ResourceRemoval::Shared},
      {false, "reference", false, ResourceRemoval::Choose}, {false, "anything else", true, ResourceRemoval::Choose},
      {false, "managed", true, ResourceRemoval::Library}, {false, "vault", true, ResourceRemoval::Choose},
      {false, "vault", false, ResourceRemoval::Library},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(disposal_for(c.kind, c.in_folder, c.shared), c.expected) << c.kind << c.shared << c.in_folder;
    AssetFileRow row;
    row.storage_kind = c.kind;
    // Whether folder_id is set is what counts, not its value, so it stays unset for copies outside
    // a folder.
    if (c.in_folder) row.folder_id = 3;
    // Two holders is the smallest number that counts as shared, and one holder is the copy's own
    // item, so the pair tests the edge of holders > 1.
    row.holders = c.shared ? 2 : 1;
    EXPECT_EQ(location_disposal(row), c.expected);
  }
  EXPECT_EQ(serialize_resource_removal(ResourceRemoval::Shared), "shared");
  EXPECT_EQ(serialize_resource_removal(ResourceRemoval::Choose), "choose");
  EXPECT_EQ(serialize_resource_removal(ResourceRemoval::Library), "library");
}

// Works without a database: row() describes a copy, held() or refused() adds the gate's answer,
// and dispose_location_file gets the result. Since the rows are made by hand, a test can combine a
// storage kind, folder and content that the catalogue might not produce together.
class DisposeTest : public ::testing::Test {
 protected:
  void SetUp() override { e2e_core::testing::install_app_config(); }
  // The name may hold subfolders, such as "ab/cd/blob.mp4", which are created first. An existing
  // file of that name is overwritten.
  fs::path file(const std::string& name, std::string_view content = "user data") {
    const fs::path p = dir_ / "files" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Makes a genuinely encrypted file, since disposal looks at the content before deleting vault
  // copies. The plain source stays beside it as "<name>.plain"; writing it through file() also
  // creates the folder that the output needs. A failed encryption is only recorded here, and the
  // path is returned anyway.
  fs::path ciphertext(const std::string& name) {
    const fs::path plain = file(name + ".plain", "secret frames");
    const fs::path out = dir_ / "files" / name;
    std::array<uint8_t, 32> key{};
    key.fill(9);
    auto enc = e2e_core::encrypt_file("vault-a", key, {"s", plain.string(), out.string(), {}, {}});
    EXPECT_TRUE(enc) << (enc ? "" : enc.error());
    return out;
  }
  // With the default of one holder the copy is unshared, so its kind and folder decide; passing 2
  // makes it Shared whatever they are.
  AssetFileRow row(const fs::path& p, std::string kind, bool in_folder, int64_t holders = 1) {
    AssetFileRow r;
    r.path = p.string();
    r.storage_kind = std::move(kind);
    if (in_folder) r.folder_id = 1;
    r.holders = holders;
    return r;
  }
  // The copy with its folder held open, as the gate hands it over.
  static CopyToDispose held(AssetFileRow r) {
    const fs::path p = r.path;
    OpenedCopyPlace place;
    // The descriptor stands for the directory itself and not for its path, so it still leads to
    // the same folder after a rename. The folder must exist at this point, but the file in it need
    // not, which lets the missing-file case pass through here.
    place.folder.folder = fs_support::File(::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(place.folder.folder.is_open()) << p;
    place.folder.path = p.parent_path().string();
    place.name = p.filename().string();
    return CopyToDispose{std::move(r), std::move(place)};
  }
  // The copy the gate refused (`missing`: nothing of it is on this computer).
  static CopyToDispose refused(AssetFileRow r, bool missing) {
    // The place holds an error in place of an opened folder, so disposal has no directory to act
    // in, even though the row still carries a path.
    return CopyToDispose{std::move(r), std::unexpected(ItemFileRefusal{missing, "its disk is not connected", true})};
  }
  kz::testing::TempDir dir_;
};

// The two flags tell three outcomes apart: kept (stays), moved to the trash (trashed), or deleted
// outright (neither). A vault copy that goes is therefore expected to be gone from disk without
// appearing in the trash.
TEST_F(DisposeTest, EachKindOfCopyAgainstRealFiles) {
  platform::FakeSystemTrash trash(dir_ / "fake-trash");
  struct Case {
    const char* what;
    AssetFileRow row;
    bool user_files;
    bool stays;
    bool trashed;
  };
  // The files are created while this list is built, before the first disposal runs. The last row
  // names a file that was never made, but its folder exists by then thanks to the earlier rows, so
  // held() can open it.
  const std::vector<Case> cases = {
      {"reference kept", row(file("ref1.mp4"), "reference", true), false, true, false},
      {"reference to the trash", row(file("ref2.mp4"), "reference", true), true, false, true},
      {"managed never touched", row(file("ab/cd/blob.mp4"), "managed", false), true, true, false},
      {"vault outside folders deleted", row(ciphertext("v1.kzib"), "vault", false), false, false, false},
      {"vault in a folder kept", row(ciphertext("v2.kzib"), "vault", true), false, true, false},
      {"vault in a folder, user files allowed", row(ciphertext("v3.kzib"), "vault", true), true, false, false},
      {"not ciphertext at a vault path kept", row(file("notours.kzib"), "vault", false), true, true, false},
      {"shared file untouched", row(file("shared.mp4"), "reference", true, 2), true, true, false},
      {"missing file skipped", row(dir_ / "files/gone.mp4", "vault", false), true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fake trash, so each compares its size before and after; checking for a
    // non-empty trash would fail the cases that follow the first trashed file.
    const size_t before = trash.trashed.size();
    auto r = dispose_location_file(held(c.row), c.user_files, trash);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(fs::exists(c.row.path), c.stays);
    EXPECT_EQ(trash.trashed.size() > before, c.trashed);
  }
}

// Disposal acts inside the folder the gate opened, on the name it opened there, and on nothing
// the gate refused, whatever the row's path leads to by then.
TEST_F(DisposeTest, OnlyTheFileInTheOpenedFolderGoes) {
  platform::FakeSystemTrash trash(dir_ / "fake-trash");
  const auto symlink_to = [&](const fs::path& target, const std::string& name) {
    const fs::path link = dir_ / "files" / name;
    fs::create_symlink(target, link);
    return link;
  };
  // A sealed file elsewhere, reached by a link at the copy's name.
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  const fs::path sealed_elsewhere = ciphertext("elsewhere.kzib");
  // The link's target is real ciphertext, so a check of the content reached through the link would
  // pass. What has to keep the file is that the name in the held folder is a link.
  fs::rename(sealed_elsewhere, outside / "elsewhere.kzib");

  struct Case {
    const char* what;
    CopyToDispose copy;
    fs::path stays;  // the file that must still be there after
  };
  std::vector<Case> cases;
  cases.push_back({"a refused copy on a disk not connected: its path's file stays",
                   refused(row(ciphertext("away.kzib"), "vault", false), false), dir_ / "files/away.kzib"});
  cases.push_back({"a missing copy: a file now at its path stays",
                   refused(row(file("now-here.mp4"), "reference", true), true), dir_ / "files/now-here.mp4"});
  cases.push_back({"a vault copy whose name is a link to a sealed file elsewhere: both stay",
                   held(row(symlink_to(outside / "elsewhere.kzib", "linked.kzib"), "vault", false)),
                   outside / "elsewhere.kzib"});
  {
    // The folder held, then moved away and another put at its path with a file of the same
    // name: the held folder's file goes, the newcomer stays.
    const fs::path copy = ciphertext("swap/clip.kzib");
    // The folder has to be opened before the renames below. Opened afterwards, it would be the new
    // folder at the old path, and the test would no longer tell a held folder from a path looked
    // up again.
    CopyToDispose opened = held(row(copy, "vault", false));
    fs::rename(dir_ / "files/swap", dir_ / "files/swap-moved");
    fs::create_directories(dir_ / "files/swap");
    // The newcomer is a byte-for-byte copy, so both files pass as encrypted and have the same
    // name. Only the held folder tells which one may be deleted.
    fs::copy_file(dir_ / "files/swap-moved/clip.kzib", copy);
    cases.push_back({"a held folder moved, another at its path", std::move(opened), copy});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // User files are allowed in these cases, so nothing survives merely for want of consent.
    // Refusals and links still give a success, because leaving a copy alone is not an error.
    auto r = dispose_location_file(c.copy, true, trash);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(fs::exists(c.stays));
  }
  // The one file that does go is a vault copy, which is deleted and not trashed, so the trash
  // stays empty for the whole table.
  EXPECT_TRUE(trash.trashed.empty());
  EXPECT_FALSE(fs::exists(dir_ / "files/swap-moved/clip.kzib")) << "the held folder's own copy goes";
  EXPECT_TRUE(fs::is_symlink(dir_ / "files/linked.kzib")) << "a link at a vault copy's name is kept";
}

TEST_F(DisposeTest, ReferenceFilesGoToTheRealDesktopTrashOrFailWithItsText) {
  // The overload without a trash argument uses this user's desktop trash, found through
  // XDG_DATA_HOME. Pointing it into the temporary folder first keeps the test out of the real one;
  // the variable must be set before the call.
  kz::testing::ScopedEnv xdg("XDG_DATA_HOME", (dir_ / "data").string());
  const fs::path p = file("holiday clip.mp4");
  ASSERT_TRUE(dispose_location_file(held(row(p, "reference", true)), true));
  EXPECT_FALSE(fs::exists(p));
  // The desktop trash keeps a file and its record side by side: the file under files, and a
  // .trashinfo of the same name under info. Both must be there for a desktop to offer a restore.
  EXPECT_TRUE(fs::exists(dir_ / "data/Trash/files/holiday clip.mp4"));
  EXPECT_TRUE(fs::exists(dir_ / "data/Trash/info/holiday clip.mp4.trashinfo"));

  platform::FakeSystemTrash refusing(dir_ / "unused");
  refusing.refuse = platform::TrashError{std::make_error_code(std::errc::permission_denied), "no usable trash folder"};
  const fs::path q = file("kept.mp4");
  auto r = dispose_location_file(held(row(q, "reference", false)), true, refusing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FileUtilError::Kind::Io);
  EXPECT_EQ(r.error().message, "Could not move the file to the Trash: no usable trash folder");
  // The full reason stays in the service error, while the API answer is cut down to a general
  // text.
  EXPECT_EQ(app_file::service_error_to_api(r.error()).message, "IO error");
  // A refused trash must not turn into a deletion: the file is still at its old path.
  EXPECT_TRUE(fs::exists(q));
}

// ---- Detach and trash through the catalogue ------------------------------------------------

class RemovalTest : public ResourceFixture {};

// The trash of a build whose app trash refuses, and one that marks the items trashed.
class MarkingTrash final : public AppTrash {
 public:
  // Marks the rows only and moves no file, which is enough for tests that read the catalogue
  // afterwards. The time is the one the caller passes in, and a database error ends the loop and
  // becomes the answer.
  SvcResult<void> trash_media(Database& db, std::span<const MediaItem> items, int64_t at) override {
    for (const auto& m : items) {
      auto r = db.with_connection([&](sqlite::Connection& c) {
        return c.exec(fmt::format("UPDATE assets SET trashed_at_ms = {} WHERE id = {}", at, m.id));
      });
      if (!r) return std::unexpected(FileUtilError::db(r.error()));
    }
    return {};
  }
};

// Detaches a sidecar, leaving the movie as the one remaining format, then tries two calls that
// must be refused.
TEST_F(RemovalTest, DetachKeepsUserFilesAndForgetsTheFormat) {
  const int64_t item = add_item({.name = "movie.mp4", .folder = "A"});
  const int64_t side = add_format(item, {.name = "movie.srt", .role = ResourceRole::kSidecar});
  auto left = remove_resource_from_item(*db_, side);
  ASSERT_TRUE(left) << left.error().message;
  EXPECT_EQ(left->resource_count, 1);
  EXPECT_TRUE(fs::exists(folder_path("A") / "movie.srt"));
  // Rows are tombstoned and not erased: a live copy is one whose deleted_hlc is NULL, so the count
  // looks only at those.
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM locations WHERE resource_id = {} AND deleted_hlc IS NULL", side)), 0);
  // A second removal finds the tombstone and answers as if the resource had never existed.
  EXPECT_EQ(outcome(remove_resource_from_item(*db_, side)), "resource not found");
  // The mark is set directly in SQL, so the refusal depends only on the item's trashed state and
  // no trash is involved.
  exec(fmt::format("UPDATE assets SET trashed_at_ms = 1 WHERE id = {}", item));
  EXPECT_EQ(outcome(remove_resource_from_item(*db_, primary_of(item))),
            "items in the trash cannot change their resources");
  EXPECT_TRUE(fs::exists(folder_path("A") / "movie.mp4"));
}

// Vault formats made with the encryption core: ciphertext kept in a library folder stays, ciphertext
// in the application's data is deleted, a plain file at a vault row's path stays; the backup copy
// on another endpoint is never touched.
TEST_F(RemovalTest, DetachingVaultFormatsDisposesOfTheirCiphertextByPlace) {
  e2e_core::testing::install_app_config();
  std::array<uint8_t, 32> key{};
  key.fill(4);
  // Each call rewrites the same plain file and seals it to a new place, creating the target folder
  // first.
  auto seal = [&](const fs::path& out) {
    const fs::path plain = dir_ / "plain.bin";
    std::ofstream(plain, std::ios::binary) << "frames";
    fs::create_directories(out.parent_path());
    auto enc = e2e_core::encrypt_file("vault-a", key, {"s", plain.string(), out.string(), {}, {}});
    EXPECT_TRUE(enc) << (enc ? "" : enc.error());
  };
  // Paths are stored relative to the root, without the leading slash: "/tmp/x/a.kzib" becomes
  // "tmp/x/a.kzib".
  auto strip = [](const fs::path& p) { return p.string().substr(1); };
  const int64_t item = add_item({.name = "movie.mp4"});
  // Gives the primary a second copy on another endpoint, which the end of the test expects to be
  // neither listed nor touched.
  add_disk_copy(item);
  const fs::path in_folder = folder_path("A") / "movie.mov.kzib";
  // Copies kept by key lie in the data folder's store folder of vault copies.
  const auto data_dir = app::resolve_app_data_dir();
  ASSERT_TRUE(data_dir);
  const fs::path store = data_dir->lexically_normal() / "e2e/media";
  const fs::path app_data = store / "ab/movie.webm.kzib";
  const fs::path plain_file = store / "cd/not-sealed.kzib";
  seal(in_folder);
  seal(app_data);
  fs::create_directories(plain_file.parent_path());
  std::ofstream(plain_file, std::ios::binary) << "a plain file where ciphertext was expected";

  // The sealed file is already in place under this name, so the fixture must not create one of its
  // own.
  const int64_t kept = add_format(item, {.name = "movie.mov.kzib", .create_file = false, .kind = StorageKind::Vault});
  exec(fmt::format("UPDATE locations SET crypto_scheme = 'kzib-v1', crypto_location = 'in_place' WHERE resource_id = {}",
                   kept));
  // Clearing folder_id is what moves the copy from Choose to Library; blob_key then says where it
  // lies. Both formats made here get the same rule, so only the content of their files makes the
  // difference.
  auto app_data_format = [&](const std::string& name, const fs::path& p) {
    const int64_t r = add_format(item, {.name = name, .create_file = false, .kind = StorageKind::Vault});
    exec(fmt::format("UPDATE locations SET crypto_scheme = 'kzib-v1', crypto_location = 'app_data', folder_id = NULL, "
                     "blob_key = '{}' WHERE resource_id = {}",
                     strip(p), r));
    return r;
  };
  const int64_t deleted = app_data_format("movie.webm.kzib", app_data);
  const int64_t not_ours = app_data_format("not-sealed.kzib", plain_file);

  // Listed while the resource is still live, since a tombstoned one gives an empty list. The path
  // check shows that the stored key leads back to the sealed file.
  auto rows = resource_files_to_dispose(*db_, deleted);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().row.path, app_data.string());
  EXPECT_EQ(location_disposal(rows->front().row), ResourceRemoval::Library);

  // Three outcomes from the same call: the folder copy is Choose and detaching never allows user
  // files, the sealed store copy is deleted, and the plain one fails the check for ciphertext.
  for (const int64_t r : {kept, deleted, not_ours}) ASSERT_TRUE(remove_resource_from_item(*db_, r)) << r;
  EXPECT_TRUE(fs::exists(in_folder));
  EXPECT_FALSE(fs::exists(app_data));
  EXPECT_TRUE(fs::exists(plain_file));
  // The primary's backup copy on the removable disk is not among the item's own copies.
  auto own = resource_files_to_dispose(*db_, primary_of(item));
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ(own->front().row.endpoint_id, 1);
  // The new format is split off into an item of its own at once, so the primary is again the only
  // format here when it is removed. Its file in the library folder and its backup must both
  // survive.
  ASSERT_TRUE(split_media_resource(*db_, add_format(item, {.name = "movie.mkv"})));
  ASSERT_TRUE(remove_resource_from_item(*db_, primary_of(item)));
  EXPECT_TRUE(fs::exists(folder_path("D") / "movie.mp4"));
  EXPECT_TRUE(fs::exists(folder_path("A") / "movie.mp4"));
}

// Another installation's item that a merge brought, naming a file of the person's that the
// person's own item names too (a folder of its disk at the same place, adopted by the import of
// that folder here), or naming it through a link the gate refuses: removing its format with the
// person's files allowed leaves the file where the person's item finds it.
TEST_F(RemovalTest, AMergedItemNamingThePersonsFileLeavesItWhenItsFormatGoes) {
  {
    // Adds a second local disk that belongs to another installation, as a merge would bring it in.
    const Revision rev = next_revision();
    exec(fmt::format("INSERT INTO storage_endpoints (uuid, provider, stable_key, kind, label, revision_hlc, "
                     "revision_actor_id, created_at_ms, updated_at_ms) VALUES ('{}', 'filesystem', "
                     "'installation:other', 'local', 'Local', '{}', '{}', 1, 1)",
                     util::new_uuid(), rev.hlc, rev.actor_id));
  }
  const int64_t other_disk = scalar("SELECT max(id) FROM storage_endpoints");
  const fs::path linked = folder_path("A") / "linked";
  // The link lies inside folder A and points back to A, so "linked/p.jpg" is the very same file as
  // "p.jpg", reached through a link.
  fs::create_directory_symlink(folder_path("A"), linked);
  // Writes a folder row on the other disk and records its id under the key, so that folder_id(key)
  // finds it later.
  const auto other_folder = [&](const std::string& key, const fs::path& path) {
    const Revision rev = next_revision();
    exec(fmt::format("INSERT INTO folders (uuid, name, endpoint_id, rel_path, revision_hlc, revision_actor_id, "
                     "created_at_ms, updated_at_ms, import_library_id) VALUES ('{}', '{}', {}, '{}', '{}', '{}', "
                     "1, 1, 'default')",
                     util::new_uuid(), key, other_disk, path.string().substr(1), rev.hlc, rev.actor_id));
    folders_[key] = scalar("SELECT max(id) FROM folders");
  };
  other_folder("Same", folder_path("A"));
  other_folder("Link", linked);
  const int64_t own = add_item({.name = "p.jpg", .folder = "A"});
  // The content is kept from before the disposals, to show afterwards that the file is unchanged
  // and not just present.
  const std::string bytes = [&] {
    std::ifstream in(folder_path("A") / "p.jpg", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // Choosing folder A here gives the other installation's folder at the same path a place on this
  // computer. This has to happen before the loop, where the gate opens the copies.
  auto adopted = db_->with_connection(
      [&](sqlite::Connection& c) { return choose_folder_here(c, folder_path("A").string()); });
  ASSERT_TRUE(adopted);
  for (const std::string key : {"Same", "Link"}) {
    SCOPED_TRACE(key);
    // The merged item names the existing file, so none is created; writing one could change the
    // very bytes under test. The location is then moved to the other installation's folder.
    const int64_t merged = add_item({.name = "p.jpg", .folder = "A", .create_file = false, .endpoint = other_disk});
    exec(fmt::format("UPDATE locations SET folder_id = {} WHERE resource_id = {}", folder_id(key), primary_of(merged)));
    // The same file, hashed alike by both installations.
    exec(fmt::format("UPDATE asset_resources SET content_id = (SELECT content_id FROM asset_resources WHERE id = {}) "
                     "WHERE id = {}",
                     primary_of(own), primary_of(merged)));
    // Its second format, so that the first can go.
    add_format(merged, {.name = "p-" + key + ".png"});
    auto rows = resource_files_to_dispose(*db_, primary_of(merged));
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    platform::FakeSystemTrash trash(dir_ / ("fake-trash-" + key));
    // User files are allowed, so consent does not protect the file. "Same" has to be saved by the
    // other live item that holds it, and "Link" by the gate's refusal; both end in success.
    auto r = dispose_location_file(rows->front(), true, trash);
    EXPECT_TRUE(r) << outcome(r);
    EXPECT_TRUE(trash.trashed.empty());
    EXPECT_TRUE(fs::is_regular_file(folder_path("A") / "p.jpg"));
    std::ifstream in(folder_path("A") / "p.jpg", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    EXPECT_EQ(scalar(fmt::format("SELECT deleted_hlc IS NULL FROM assets WHERE id = {}", own)), 1);
  }
}

// An app trash that refuses every call.
class RefusingAppTrash final : public AppTrash {
 public:
  // Touches neither rows nor files, so whatever state is left afterwards is the work of
  // trash_resource undoing its own split.
  SvcResult<void> trash_media(Database&, std::span<const MediaItem>, int64_t) override {
    return std::unexpected(app_file::FileUtilError::other("the app trash refused"));
  }
};

TEST_F(RemovalTest, TrashWithTheRefusingAppTrashFoldsTheFormatBack) {
  const int64_t item = add_item({.name = "a.mp4"});
  const int64_t alt = add_format(item, {.name = "a.mov"});
  // Counting live items before and after shows that the item split off for the trash does not stay
  // behind once the format is folded back.
  const int64_t items_before = scalar("SELECT COUNT(*) FROM assets WHERE deleted_hlc IS NULL");
  RefusingAppTrash refusing;
  auto r = trash_resource(*db_, refusing, alt);
  ASSERT_FALSE(r);
  EXPECT_EQ(app_file::service_error_to_api(r.error()),
            app_file::file_error(app_file::ErrorCode::InternalError, "the app trash refused"));
  // The format keeps its id through the split and the return, so looking it up by the same id must
  // lead to its first item again.
  EXPECT_EQ(scalar(fmt::format("SELECT asset_id FROM asset_resources WHERE id = {}", alt)), item);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets WHERE deleted_hlc IS NULL"), items_before);
  EXPECT_TRUE(fs::exists(folder_path("A") / "a.mov"));
}

// Trashes the only format of a hidden item: the detached item has to inherit the hidden state, and
// the host has to live on with a placeholder.
TEST_F(RemovalTest, TrashedFormatBecomesADetachedItemInTheTrash) {
  const int64_t item = add_item({.name = "only.jpg", .file_type = 1});
  exec(fmt::format("UPDATE assets SET visibility = 'hidden' WHERE id = {}", item));
  const std::string host_uuid = text(fmt::format("SELECT uuid FROM assets WHERE id = {}", item));
  // Taken before the split, to show below that losing a format gives the host a new revision.
  const std::string host_rev = text(fmt::format("SELECT revision_hlc FROM assets WHERE id = {}", item));
  MarkingTrash trash;
  auto detached = trash_resource(*db_, trash, primary_of(item));
  ASSERT_TRUE(detached) << detached.error().message;
  EXPECT_TRUE(detached->is_deleted);
  EXPECT_TRUE(detached->is_hidden);
  // The link back to the host is kept as its uuid, not its row id.
  EXPECT_EQ(text(fmt::format("SELECT detached_from_uuid FROM assets WHERE id = {}", detached->id)), host_uuid);
  EXPECT_EQ(detached->detached_from, "only");  // the host's name, shown beside the detached item
  EXPECT_TRUE(has_placeholder_primary(item));  // the only presentable format left
  EXPECT_EQ(text(fmt::format("SELECT title FROM assets WHERE id = {}", item)), "only");
  EXPECT_NE(text(fmt::format("SELECT revision_hlc FROM assets WHERE id = {}", item)), host_rev);
}

TEST_F(RemovalTest, PlanningTheReturnOfDetachedItems) {
  MarkingTrash trash;
  // Makes a host with an alternate format, trashes that format, and returns the host's id with the
  // detached item. Each scenario below uses a fresh pair, so changes to one host don't affect the
  // next. The title matters because the refusal texts quote it.
  auto detach = [&](const std::string& name, const std::string& host_title) {
    const int64_t host = add_item({.name = name + ".mp4", .title = host_title});
    const int64_t alt = add_format(host, {.name = name + ".mov"});
    auto d = trash_resource(*db_, trash, alt);
    EXPECT_TRUE(d) << (d ? "" : d.error().message);
    return std::pair{host, d ? *d : MediaItem{}};
  };
  // Host live and in the same vault: planned.
  auto [h1, d1] = detach("one", "Host one");
  auto plan = plan_detached_restore(*db_, std::vector<MediaItem>{d1});
  ASSERT_TRUE(plan);
  // The detached item comes first and its host second.
  EXPECT_EQ(*plan, (ReattachPlan{{d1.id, h1}}));
  // Host trashed alone: refused; with the host in the batch: planned.
  auto [h2, d2] = detach("two", "Host two");
  exec(fmt::format("UPDATE assets SET trashed_at_ms = 1 WHERE id = {}", h2));
  // Read again after the mark is set, so that the batch carries the host in its trashed state.
  auto host2 = get_media_item(*db_, h2);
  ASSERT_TRUE(host2);
  EXPECT_EQ(outcome(plan_detached_restore(*db_, std::vector<MediaItem>{d2})),
            "\"" + d2.name + "\" belongs to \"Host two\", which is in the Trash. Restore \"Host two\" first.");
  // With the host restored in the same batch the refusal falls away. The plan still has one pair,
  // because the host is not detached from anything and needs no folding back.
  plan = plan_detached_restore(*db_, std::vector<MediaItem>{*host2, d2});
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, (ReattachPlan{{d2.id, h2}}));
  // Host moved into a vault since.
  auto [h3, d3] = detach("three", "Host three");
  // A scope_tag that differs from the detached item's is enough for the host to count as being in
  // another vault.
  exec(fmt::format("UPDATE assets SET scope_tag = X'5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A' WHERE id = {}", h3));
  EXPECT_EQ(outcome(plan_detached_restore(*db_, std::vector<MediaItem>{d3})),
            "\"Host three\" is in a different vault now, so \"" + d3.name + "\" can't go back to it.");
  // Host gone: an alternate primary stands alone, a sidecar one cannot.
  auto [h4, d4] = detach("four", "Host four");
  exec(fmt::format("UPDATE assets SET deleted_hlc = 'gone' WHERE id = {}", h4));
  plan = plan_detached_restore(*db_, std::vector<MediaItem>{d4});
  ASSERT_TRUE(plan);
  // An empty plan is a success: the item may be restored, but stays an item of its own as there is
  // no host to fold it into.
  EXPECT_TRUE(plan->empty());
  // The same item is turned into one that cannot stand alone by changing only its primary's role,
  // so the role by itself decides between the empty plan and the refusal.
  exec(fmt::format("UPDATE asset_resources SET role = 3 WHERE id = {}", primary_of(d4.id)));
  EXPECT_EQ(outcome(plan_detached_restore(*db_, std::vector<MediaItem>{d4})),
            "The item \"" + d4.name + "\" belonged to is no longer in the library, and \"" + d4.name +
                "\" can't stand on its own. Delete it from the Trash instead.");
}

// Folds an item with its own poster into a host that already has one, then folds a real picture
// into a host left with a placeholder.
TEST_F(RemovalTest, FoldingBackKeepsOnePosterAndDropsThePlaceholder) {
  const int64_t host = add_item({.name = "song.mp3", .file_type = 4});
  add_format(host, {.name = "front.jpg", .role = ResourceRole::kPoster});
  const int64_t item = add_item({.name = "song.flac", .file_type = 4, .folder = "B"});
  const int64_t arriving = add_format(item, {.name = "back.jpg", .role = ResourceRole::kPoster});
  // Sets a known starting count, so the step from 4 to 3 shows that the folded item was taken off
  // its folder's count exactly once.
  set_folder_count("B", 4);
  auto merged = merge_item_into_host(*db_, item, host);
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(live_posters(host), 1);
  // The host's poster wins and the arriving one is kept as a sidecar, so no format is lost: the
  // two songs and two pictures make the count of 4.
  EXPECT_EQ(scalar(fmt::format("SELECT role FROM asset_resources WHERE id = {}", arriving)), 3);
  EXPECT_EQ(merged->resource_count, 4);
  EXPECT_EQ(scalar(fmt::format("SELECT deleted_hlc IS NOT NULL FROM assets WHERE id = {}", item)), 1);
  EXPECT_EQ(folder_count("B"), 3);

  // A host whose primary is a placeholder takes an arriving presentable format as primary.
  const int64_t bare = add_item({.name = "x.jpg", .file_type = 1});
  // Removing the sole format leaves the host with a placeholder as its primary.
  ASSERT_TRUE(remove_resource_from_item(*db_, primary_of(bare)));
  const int64_t other = add_item({.name = "x2.jpg", .file_type = 1});
  const int64_t real = primary_of(other);
  ASSERT_TRUE(merge_item_into_host(*db_, other, bare));
  // The arriving format takes over as primary under its own id, so it is moved and not copied.
  EXPECT_EQ(primary_of(bare), real);
}

}  // namespace
}  // namespace kz::media_lib::test
