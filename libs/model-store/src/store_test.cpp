/*
 * Checks what the store reports about a model unit against what lies on disk, through install,
 * partial download, pruning and removal. Each test gets a new fixture with one 100-byte unit and
 * reaches the installed state by finalizing a staging folder, so nothing is downloaded. The tests
 * then change the marker, the payload, neighbouring folders or the progress record, and query the
 * store again.
 */
#include "model-store/store.hpp"

#include <gtest/gtest.h>

#include "fs-support-testing/files.hpp"
#include "model-store/install.hpp"
#include "test-support/env.hpp"
#include "model-store-testing/test_units.hpp"

namespace kz::model_store {
namespace {

using fs_support::testing::read_file;
using fs_support::testing::write_plain_file;
using testing::file_unit;
using testing::make_pack;
using testing::pattern;

class ModelStoreTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order and each builds on earlier ones: models needs tmp,
  // spec hashes content, and pack copies spec. Reordering them would read unconstructed objects.
  kz::testing::TempDir tmp;
  fs::path models = tmp / "models";
  std::string content = pattern(100);
  ModelSpec spec = file_unit("unit", "model.onnx", content, "http://127.0.0.1:9/model.onnx");
  std::shared_ptr<ModelPack> pack = make_pack(models, {spec});

  // Installs the unit the way a finished download does.
  void install() {
    fs::path staging = staging_folder(*pack, spec);
    fs::create_directories(staging);
    write_plain_file(staging / spec.name, content);
    // ASSERT_TRUE returns from the function it stands in, so install() has to return void.
    ASSERT_TRUE(finalize_unit(*pack, spec, staging, staging));
  }
  fs::path marker() const { return unit_folder(*pack, spec) / kMarkerFile; }
};

TEST_F(ModelStoreTest, FinalisedUnitIsInstalledWithItsMarker) {
  // The negative check first proves that the later positive one is the result of install().
  EXPECT_FALSE(check_installed(*pack, spec).installed());
  install();
  auto state = check_installed(*pack, spec);
  ASSERT_TRUE(state.installed());
  EXPECT_EQ(std::get<UnitState::Installed>(state.value).folder, models / "unit" / "v1");
  // The marker is compared byte for byte: key order, two-space indent and no newline at the end.
  EXPECT_EQ(read_file(marker()), "{\n  \"id\": \"unit\",\n  \"version\": \"v1\",\n  \"sha256\": \"" + spec.sha256 + "\"\n}");
  EXPECT_FALSE(fs::exists(staging_folder(*pack, spec)));
  EXPECT_EQ(installed_dirs(*pack), (std::vector<fs::path>{models / "unit" / "v1"}));
  // Only the 100 payload bytes count; the marker file beside them does not.
  EXPECT_EQ(model_bytes_present(*pack), 100u);
}

TEST_F(ModelStoreTest, MarkerContentDecidesInstalled) {
  install();
  // The same digest with its letters in upper case, to show that the comparison is case-sensitive.
  const std::string upper = [&] {
    std::string s = spec.sha256;
    for (auto& c : s) c = static_cast<char>(std::toupper(c));
    return s;
  }();
  // Key order and extra keys don't matter. A different digest spelling, another version, a missing
  // or repeated key, a version that isn't a string, and text that isn't JSON each make the unit
  // count as not installed.
  const std::pair<std::string, bool> cases[] = {
      {R"({"sha256":")" + spec.sha256 + R"(","version":"v1","id":"unit"})", true},
      {R"({"id":"unit","version":"v1","sha256":")" + spec.sha256 + R"(","extra":1})", true},
      {R"({"id":"unit","version":"v1","sha256":")" + upper + R"("})", false},
      {R"({"id":"unit","version":"v2","sha256":")" + spec.sha256 + R"("})", false},
      {R"({"id":"unit","version":"v1"})", false},
      {R"({"id":"unit","id":"unit","version":"v1","sha256":")" + spec.sha256 + R"("})", false},
      {R"({"id":"unit","version":1,"sha256":")" + spec.sha256 + R"("})", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& [text, installed] : cases) {
    // The model file stays intact throughout, so the marker text alone decides each result.
    write_plain_file(marker(), text);
    EXPECT_EQ(check_installed(*pack, spec).installed(), installed) << text;
  }
}

TEST_F(ModelStoreTest, MissingRequiredFileMakesTheUnitIncomplete) {
  install();
  auto paths = partial_paths(*pack, spec);
  ASSERT_TRUE(paths);
  write_plain_file(paths->download_file, "1234567");  // a later partial download
  fs::remove(unit_folder(*pack, spec) / spec.name);
  auto state = check_installed(*pack, spec);
  auto* incomplete = std::get_if<UnitState::Incomplete>(&state.value);
  ASSERT_NE(incomplete, nullptr);
  EXPECT_EQ(incomplete->missing, std::vector<std::string>{"model.onnx"});
  EXPECT_FALSE(pack_files(*pack)[0].installed);
  // The 7 bytes of the partial download still count, although the unit is no longer installed.
  EXPECT_EQ(model_bytes_present(*pack), 7u);
  // One incomplete unit leaves the whole result without a value, not with an empty list.
  EXPECT_FALSE(installed_dirs(*pack));
}

TEST_F(ModelStoreTest, SpaceRule) {
  const uint64_t gib = kSpaceMargin;
  ModelSpec archive = spec;
  archive.kind = ModelSpecKind::TarGz;
  archive.unpacked_size = 300;
  struct Case {
    const ModelSpec* unit;
    uint64_t partial;
    bool version_present;
    uint64_t needed;
  };
  // Needed space is the rest of the download plus the margin, plus the unpacked size for an
  // archive, plus the unpacked size again if the version is already there. The last row is thus
  // 100 + margin + 300 + 300.
  const Case cases[] = {
      {&spec, 0, false, 100 + gib},
      {&spec, 40, false, 60 + gib},
      {&spec, 500, false, gib},              // a download longer than the unit counts as nothing left
      {&spec, 0, true, 100 + gib + 100},     // re-install over an existing version
      {&archive, 0, false, 100 + gib + 300},
      {&archive, 0, true, 100 + gib + 600},
  };
  for (const auto& c : cases) EXPECT_EQ(space_needed(*c.unit, c.partial, c.version_present), c.needed);

  ModelSpec huge = spec;
  huge.kind = ModelSpecKind::TarBz2;
  huge.unpacked_size = UINT64_MAX - 5;  // saturates instead of wrapping
  // With wrapping, 100 + (UINT64_MAX - 5) would come to 94 and a hopeless install would look
  // affordable.
  EXPECT_EQ(space_needed(huge, 0, true), UINT64_MAX);
  auto paths = partial_paths(*pack, huge);
  ASSERT_TRUE(paths);
  auto refused = check_disk_space(*pack, huge, *paths);
  ASSERT_FALSE(refused);
  auto* no_space = std::get_if<StoreError::NoSpace>(&refused.error().value);
  ASSERT_NE(no_space, nullptr);
  EXPECT_EQ(no_space->needed, UINT64_MAX);
  // Free space differs between machines, so the expected text takes that figure from the error
  // itself.
  EXPECT_EQ(refused.error().message(), "not enough disk space: needs " + std::to_string(UINT64_MAX) + " bytes, " +
                                           std::to_string(no_space->available) + " available");
  // This needs a disk with at least the margin plus 100 bytes free.
  EXPECT_TRUE(check_disk_space(*pack, spec, *paths));
}

TEST_F(ModelStoreTest, PruneKeepsTheCurrentVersionAndPlainFiles) {
  install();
  const fs::path id_dir = models / "unit";
  // The nested folder makes the prune delete a tree that isn't empty.
  fs::create_directories(id_dir / "v0" / "deep");
  fs::create_directories(id_dir / "old");
  write_plain_file(id_dir / "v9", "a file named like a version");
  fs::create_directories(tmp / "elsewhere");
  write_plain_file(tmp / "elsewhere" / "keep", "x");
  // A link to a folder outside the store: pruning must neither follow it nor remove it.
  fs::create_symlink(tmp / "elsewhere", id_dir / "link");
  auto removed = prune_other_versions(*pack, spec);
  ASSERT_TRUE(removed);
  // Sorted because directory listings come in no fixed order.
  std::sort(removed->begin(), removed->end());
  EXPECT_EQ(*removed, (std::vector<std::string>{"old", "v0"}));
  EXPECT_TRUE(check_installed(*pack, spec).installed());
  EXPECT_TRUE(fs::exists(id_dir / "v9"));
  EXPECT_TRUE(fs::exists(tmp / "elsewhere" / "keep"));
  EXPECT_TRUE(fs::is_symlink(id_dir / "link"));

  ModelSpec fresh = spec;
  fresh.id = "never-installed";
  // A unit without a folder of its own gives an empty list, not an error.
  EXPECT_EQ(prune_other_versions(*pack, fresh)->size(), 0u);
}

TEST_F(ModelStoreTest, GuardExcludesASecondOperationOnTheUnit) {
  {
    // The guard lasts until the end of this block, and while it lives both a second install and a
    // removal are refused.
    auto first = acquire_install_guard(*pack, spec);
    ASSERT_TRUE(first);
    auto second = acquire_install_guard(*pack, spec);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "this model is already being installed");
    auto removal = remove_model(*pack);
    EXPECT_EQ(removal.error(), "this model is being installed");
  }
  // Leaving the block destroyed the first guard, so the unit can be acquired again.
  EXPECT_TRUE(acquire_install_guard(*pack, spec));
}

TEST_F(ModelStoreTest, RemoveIsRefusedWhileInstallingAndSucceedsTwice) {
  // Removal gets four things to clear: the installed version, a partial download, a staging folder
  // and an older version.
  install();
  auto paths = partial_paths(*pack, spec);
  write_plain_file(paths->download_file, "partial");
  fs::create_directories(staging_folder(*pack, spec));
  fs::create_directories(models / "unit" / "v0");

  auto token = begin_model_install(*pack, 100);
  ASSERT_TRUE(token);
  EXPECT_FALSE(begin_model_install(*pack, 100));
  EXPECT_EQ(remove_model(*pack).error(), "the model is still downloading — stop it first");
  EXPECT_TRUE(check_installed(*pack, spec).installed());
  EXPECT_TRUE(fs::exists(paths->download_file));
  // Recording Done is what ends the running install; the token is still in scope when removal then
  // succeeds.
  pack->store_progress(InstallProgress{InstallPhase::Done, 100, 100, std::nullopt, std::nullopt}, true);

  ASSERT_TRUE(remove_model(*pack));
  EXPECT_FALSE(fs::exists(paths->download_file));
  EXPECT_FALSE(fs::exists(staging_folder(*pack, spec)));
  // The unit's own folder stays behind, empty.
  EXPECT_TRUE(fs::is_empty(models / "unit"));
  EXPECT_EQ(model_bytes_present(*pack), 0u);
  // Removing a model that is already gone counts as success.
  EXPECT_TRUE(remove_model(*pack));
}

TEST_F(ModelStoreTest, StatusFigures) {
  ModelSpec archive = spec;
  archive.kind = ModelSpecKind::TarGz;
  archive.id = "packed";
  archive.name = "dir";
  archive.size = 50;
  archive.unpacked_size = 400;
  archive.required_files = {"x"};
  archive.unpacked = {{"x", spec.sha256, 400}};
  auto both = make_pack(models, {spec, archive}, nullptr, std::chrono::seconds(1),
                        MirrorHosts{"127.0.0.1:9", "mirror.example"});
  // 100 for the plain file plus 50 for the archive; installed, they take 100 + 400.
  EXPECT_EQ(pack_download_size(*both), 150u);
  EXPECT_EQ(pack_installed_size(*both), 500u);
  EXPECT_TRUE(pack_supports_folder_import(*both));
  EXPECT_FALSE(pack_supports_folder_import(*pack));
  EXPECT_EQ(pack_credits(*both).size(), 1u);
  EXPECT_EQ(models_dir_display(*both), models.string());
  auto files = pack_files(*both);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "model.onnx");
  // The unit's host is among the mirror hosts given above, so the scheme alone rules out a mirror.
  EXPECT_EQ(files[0].mirror_url, std::nullopt);  // http, not https
  EXPECT_FALSE(install_progress_snapshot(*both));
  auto token = begin_model_install(*both, 150);
  ASSERT_TRUE(token);
  auto snapshot = install_progress_snapshot(*both);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->phase, InstallPhase::Downloading);
  // The total is the figure passed to begin_model_install.
  EXPECT_EQ(snapshot->total, 150u);
}

}  // namespace
}  // namespace kz::model_store
