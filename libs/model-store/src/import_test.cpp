/*
 * Drives import_model_files end to end on real files in a temporary folder: a test picks files or
 * folders, imports them into a pack rooted in models, then checks the report, the disk and the
 * pack's stored progress. The importer matches a file by its length and the fixture's units differ
 * in length, so a test chooses the unit it hits by the number of bytes it writes. Steps within a
 * test build on each other, since a unit installed by one import is still there for the next.
 */
#include "model-store/import.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app-support/event_bus.hpp"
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
using testing::Recorded;
using testing::sha256_hex;
using Names = std::vector<std::string>;

class ModelImportTest : public ::testing::Test {
 protected:
  // Declared first because models and picked are built from it, and members are initialized in
  // declaration order.
  kz::testing::TempDir tmp;
  fs::path models = tmp / "models";
  fs::path picked = tmp / "picked";
  std::shared_ptr<app_support::BusState> bus = app_support::make_bus_state();
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();

  // Three file units of distinct sizes and one archive unit that can be given unpacked.
  std::string tok = pattern(300, 1), text = pattern(400, 2), vision = pattern(500, 3);
  std::string fa = "alpha-data", fb = "beta";
  ModelSpec archive_unit() const {
    ModelSpec s;
    s.kind = ModelSpecKind::TarBz2;
    s.name = "speech";
    s.url = "http://127.0.0.1:9/speech.tar.bz2";
    s.sha256 = std::string(64, 'e');
    s.size = 999;
    s.id = "speech";
    s.version = "v1";
    s.required_files = {"a.bin", "sub/b.bin"};
    // A folder import is checked against these entries: 10 bytes for a.bin and 4 for sub/b.bin,
    // which makes unpacked_size 14.
    s.unpacked = {{"a.bin", sha256_hex(fa), fa.size()}, {"sub/b.bin", sha256_hex(fb), fb.size()}};
    s.unpacked_size = fa.size() + fb.size();
    return s;
  }
  std::vector<ModelSpec> specs() const {
    return {file_unit("tok", "tokenizer.json", tok, "http://127.0.0.1:9/tokenizer.json"),
            file_unit("text", "text.onnx", text, "http://127.0.0.1:9/text.onnx"),
            file_unit("vision", "vision.onnx", vision, "http://127.0.0.1:9/vision.onnx")};
  }
  fs::path pick(const std::string& name, const std::string& data) {
    write_plain_file(picked / name, data);
    return picked / name;
  }
  // Makes the parent folders itself, whereas pick relies on the folder made in SetUp.
  static void put(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    write_plain_file(path, data);
  }
  void SetUp() override { fs::create_directories(picked); }
};

TEST_F(ModelImportTest, FilesAreRecognisedBySizeAndVerified) {
  auto pack = make_pack(models, specs(), recorded);
  const fs::path t = pick("tokenizer.json", tok);
  const fs::path v = pick("renamed-vision", vision);
  const fs::path wrong = pick("text.onnx", std::string(401, 'x'));  // right name, wrong length
  auto report = import_model_files(*pack, {t, v, wrong, picked / "no-such-file"}, bus.get());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->installed, (Names{"tokenizer.json", "renamed-vision"}));
  EXPECT_EQ(report->unrecognized, (Names{"text.onnx", "no-such-file"}));
  EXPECT_TRUE(report->failed.empty());
  EXPECT_FALSE(report->complete);
  EXPECT_EQ(read_file(models / "vision" / "v1" / "vision.onnx"), vision);
  EXPECT_TRUE(fs::exists(v));  // picked files are only read
  // The importer's copy was renamed into staging, so nothing stays at the download path.
  EXPECT_FALSE(fs::exists(models / kPartialDir / (pack->specs()[2].sha256 + ".download")));

  // Same length, other bytes: verified and refused.
  const fs::path corrupt = pick("text-corrupt", std::string(400, 'x'));
  report = import_model_files(*pack, {corrupt}, bus.get());
  ASSERT_EQ(report->failed.size(), 1u);
  EXPECT_EQ(report->failed[0].file, "text-corrupt");
  EXPECT_EQ(report->failed[0].error,
            "checksum mismatch: expected " + pack->specs()[1].sha256 + ", got " + sha256_hex(std::string(400, 'x')));
  EXPECT_FALSE(check_installed(*pack, pack->specs()[1]).installed());
  auto last = pack->install_state().progress;
  EXPECT_EQ(last.phase, InstallPhase::Failed);
  EXPECT_EQ(last.error, "text-corrupt: " + report->failed[0].error);

  // The missing one completes the pack; an installed unit is listed without being copied again
  // (its picked file now differs, and is never read).
  write_plain_file(t, std::string(300, 'q'));
  // The rewritten file still has 300 bytes, so scan matches it to the tok unit, and
  // check_installed then ends that candidate early as a success.
  report = import_model_files(*pack, {pick("text", text), t}, bus.get());
  EXPECT_EQ(report->installed, (Names{"text", "tokenizer.json"}));
  EXPECT_TRUE(report->complete);
  EXPECT_EQ(read_file(models / "tok" / "v1" / "tokenizer.json"), tok);
  last = pack->install_state().progress;
  EXPECT_EQ(last.phase, InstallPhase::Done);
  // 400 for text plus 300 for tok: a unit that was already in place still adds its size.
  EXPECT_EQ(last.done, 700u);
  EXPECT_EQ(last.total, 700u);
  // The last progress call had finish set, which releases the token.
  EXPECT_FALSE(pack->install_state().token);
}

TEST_F(ModelImportTest, FoldersMatchUnpackedFiles) {
  auto specs_with_archive = specs();
  specs_with_archive.push_back(archive_unit());
  auto pack = make_pack(models, specs_with_archive, recorded);
  // The unpacked files one level down in a picked folder.
  put(picked / "download" / "speech-model" / "a.bin", fa);
  put(picked / "download" / "speech-model" / "sub" / "b.bin", fb);
  // A folder whose file has the wrong length, and one with right lengths but wrong content.
  put(picked / "short" / "a.bin", "alpha");
  put(picked / "short" / "sub" / "b.bin", fb);
  put(picked / "forged" / "a.bin", "ALPHA-DATA");
  put(picked / "forged" / "sub" / "b.bin", fb);
  fs::create_directories(picked / "empty");

  // The folders short and forged hold both names, so they match the archive unit and fail later,
  // while empty matches nothing. The good folder goes last on purpose: with the unit already
  // installed, forged would be listed as installed without being hashed.
  auto report = import_model_files(*pack, {picked / "short", picked / "forged", picked / "empty", picked / "download"},
                                   bus.get());
  ASSERT_TRUE(report);
  // The report names the picked path, not the speech-model folder where the match was found.
  EXPECT_EQ(report->installed, Names{"download"});
  EXPECT_EQ(report->unrecognized, Names{"empty"});
  ASSERT_EQ(report->failed.size(), 2u);
  // Stopped by the size check, 5 bytes against 10, before staging is created.
  EXPECT_EQ(report->failed[0].error, "a.bin is not the file this model expects (size or checksum differs)");
  // Has the expected 10 bytes, so it is copied first and then refused by the hash of the copy.
  EXPECT_EQ(report->failed[1].error, "a.bin is not the file this model expects (size or checksum differs)");
  EXPECT_EQ(read_file(models / "speech" / "v1" / "sub" / "b.bin"), fb);
  EXPECT_TRUE(check_installed(*pack, pack->specs()[3]).installed());
  EXPECT_FALSE(fs::exists(staging_folder(*pack, pack->specs()[3])));

  // A file-only unit cannot be given as a folder; a download-only pack says so.
  auto only_files = make_pack(models, specs(), recorded);
  // These units have no unpacked list, so match_folder skips them all, even though the shared
  // models folder already holds the speech unit.
  report = import_model_files(*only_files, {picked / "download"}, bus.get());
  EXPECT_EQ(report->unrecognized, Names{"download"});
}

TEST_F(ModelImportTest, RefusedWhileAnInstallRunsAndStopsWhenCancelled) {
  auto pack = make_pack(models, specs(), recorded);
  auto token = begin_model_install(*pack, 1);
  ASSERT_TRUE(token);
  // The files are scanned first, but the open run makes begin_model_install return nothing, so the
  // import ends before it installs anything.
  auto refused = import_model_files(*pack, {pick("tokenizer.json", tok)}, bus.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the model is still downloading — stop it first");
  EXPECT_FALSE(check_installed(*pack, pack->specs()[0]).installed());
  set_install_progress(*pack, bus.get(), InstallProgress{InstallPhase::Cancelled, 0, 1, std::nullopt, std::nullopt},
                       true);

  // A cancellation during a candidate's install fails that candidate; the rest are left out.
  std::shared_ptr<ModelPack> cancelling;
  // The callback captures the pointer by reference and uses it only during an import, after this
  // assignment has filled it.
  cancelling = new_model_pack(
      models, specs(), {}, "test-model-install",
      [&](const InstallProgress& p) {
        // Runs while the Verifying event is being built, before report_phase reads the token, so
        // the first file stops there and the loop ends before the second. This needs a bus,
        // because the event is not built without one.
        if (p.phase == InstallPhase::Verifying) cancelling->cancel_install();
        return app_support::WebviewEvent{app_support::WebviewEvent::SemanticModelProgress{p}};
      },
      PackOptions{});
  auto report = import_model_files(*cancelling, {pick("tokenizer.json", tok), pick("text", text)}, bus.get());
  ASSERT_TRUE(report);
  ASSERT_EQ(report->failed.size(), 1u);
  EXPECT_EQ(report->failed[0].error, "cancelled");
  EXPECT_TRUE(report->installed.empty());
  // Failed rather than Cancelled, because the cancelled candidate is in the failed list.
  EXPECT_EQ(cancelling->install_state().progress.phase, InstallPhase::Failed);
}

TEST_F(ModelImportTest, ReportJsonKeysInOrder) {
  ImportReport r{{"a"}, {"b"}, {{"c", "boom"}}, false};
  nlohmann::ordered_json j = r;
  // Compared as text, so the order of the keys is checked along with the values.
  EXPECT_EQ(j.dump(), R"({"installed":["a"],"unrecognized":["b"],"failed":[{"file":"c","error":"boom"}],"complete":false})");
  EXPECT_EQ(display_name("/x/y/model.onnx"), "model.onnx");
  EXPECT_EQ(display_name("/"), "/");
}

}  // namespace
}  // namespace kz::model_store
