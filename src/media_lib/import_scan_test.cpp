#include "media_lib/import_scan.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "media_lib/import_test_support.hpp"
#include "test-support/env.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> plan_text(const FolderScan& scan, const fs::path& base) {
  std::vector<std::string> out;
  const std::string prefix = base.native();
  for (const auto& e : scan.plan) {
    std::string p = plan_entry_path(e);
    if (p.starts_with(prefix)) p = p.substr(prefix.size());
    out.push_back((std::holds_alternative<ImportPlanDir>(e) ? "dir " : "file ") + p + " " +
                  std::to_string(plan_entry_depth(e)));
  }
  return out;
}

TEST(ImportScanTest, TreesGiveTheirCountsAndPlans) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& r)> build;  // r = <tmp>/r
    std::set<std::string> known_folders;            // relative to <tmp>, "" = none
    std::set<std::string> known_files;
    std::vector<std::string> excludes;
    uint64_t total_files, total_dirs, existing;
    std::vector<std::string> plan;  // relative to <tmp>
    std::vector<UnsupportedFiles> unsupported;
    std::string root = "/r";
  };
  const Case cases[] = {
      {"empty root", [](const fs::path& r) { fs::create_directories(r); }, {}, {}, {}, 0, 1, 0, {}, {}},
      {"every file known",
       [](const fs::path& r) {
         write_jpeg(r / "a.jpg");
         write_jpeg(r / "s/b.jpg");
       },
       {}, {"/r/a.jpg", "/r/s/b.jpg"}, {}, 2, 2, 2, {}, {}},
      {"new file two levels down", [](const fs::path& r) { write_jpeg(r / "a/b/x.jpg"); }, {}, {}, {}, 1, 3, 0,
       {"dir /r/a/b 2", "dir /r/a 1", "dir /r 0", "file /r/a/b/x.jpg 3"}, {}},
      {"new file below a known root", [](const fs::path& r) { write_jpeg(r / "a/b/x.jpg"); }, {"/r"}, {}, {}, 1, 3,
       0, {"dir /r/a/b 2", "dir /r/a 1", "file /r/a/b/x.jpg 3"}, {}},
      {"known folder below a new directory", [](const fs::path& r) { fs::create_directories(r / "n/k"); },
       {"/r/n/k"}, {}, {}, 0, 3, 0, {"dir /r/n 1", "dir /r 0"}, {}},
      {"unknown bytes under a media extension",
       [](const fs::path& r) { write_bytes(r / "clip.MKV", "not a matroska file at all"); }, {}, {}, {}, 1, 1, 0,
       {}, {{"mkv", 1}}},
      {"a document and an archive are counted nowhere",
       [](const fs::path& r) {
         write_bytes(r / "notes.pdf", "%PDF-1.4\n%%EOF\n");
         write_bytes(r / "a.zip", std::string("PK\x03\x04", 4) + std::string(30, '\0'));
       },
       {}, {}, {}, 2, 1, 0, {}, {}},
      {"equal counts sort by extension",
       [](const fs::path& r) {
         for (int i = 0; i < 3; ++i) {
           write_bytes(r / ("v" + std::to_string(i) + ".avi"), "RIFF....AVI LIST");
           write_bytes(r / ("s" + std::to_string(i) + ".aac"), "\x01\x02\x03 not audio");
         }
       },
       {}, {}, {}, 6, 1, 0, {}, {{"aac", 3}, {"avi", 3}}},
      {"an excluded directory with a trailing slash",
       [](const fs::path& r) {
         write_jpeg(r / "skip/x.jpg");
         write_jpeg(r / "keep/y.jpg");
       },
       {}, {}, {"/r/skip/"}, 1, 2, 0, {"dir /r/keep 1", "dir /r 0", "file /r/keep/y.jpg 2"}, {}},
      {"links inside the tree are neither counted nor followed",
       [](const fs::path& r) {
         write_jpeg(r.parent_path() / "outside/z.jpg");
         fs::create_directories(r);
         fs::create_symlink(r.parent_path() / "outside/z.jpg", r / "file-link.jpg");
         fs::create_directory_symlink(r.parent_path() / "outside", r / "dir-link");
       },
       {}, {}, {}, 0, 1, 0, {}, {}},
      {"a root that is a link to a directory is followed",
       [](const fs::path& r) {
         write_jpeg(r.parent_path() / "real/x.jpg");
         fs::create_directory_symlink(r.parent_path() / "real", r);
       },
       {}, {}, {}, 1, 1, 0, {"dir /r 0", "file /r/x.jpg 1"}, {}},
      {"a missing root", [](const fs::path&) {}, {}, {}, {}, 0, 0, 0, {}, {}},
      {"an excluded root", [](const fs::path& r) { write_jpeg(r / "x.jpg"); }, {}, {}, {"/r"}, 0, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kz::testing::TempDir tmp;
    const fs::path base = tmp.path();
    c.build(base / "r");
    const auto abs = [&](const std::set<std::string>& rel) {
      std::set<std::string> out;
      for (const auto& p : rel) out.insert((base.native() + p));
      return out;
    };
    std::vector<std::string> excludes;
    for (const auto& e : c.excludes) excludes.push_back(base.native() + e);
    const auto scan = scan_folder_for_import(base / "r", excludes, abs(c.known_folders), abs(c.known_files), {1, 2, 4});
    EXPECT_EQ(scan.total_files, c.total_files);
    EXPECT_EQ(scan.total_dirs, c.total_dirs);
    EXPECT_EQ(scan.existing_files, c.existing);
    EXPECT_EQ(plan_text(scan, base), c.plan);
    EXPECT_EQ(scan.unsupported, c.unsupported);
  }
}

TEST(ImportScanTest, FileEntriesCarryFormatAndSize) {
  kz::testing::TempDir tmp;
  write_jpeg(tmp.path() / "r/x.jpg", "abc");
  const auto scan = scan_folder_for_import(tmp.path() / "r", {}, {}, {}, {1, 2, 4});
  ASSERT_EQ(scan.plan.size(), 2u);
  const auto& f = std::get<ImportPlanFile>(scan.plan[1]);
  EXPECT_EQ(f.format_code, 2);
  EXPECT_EQ(f.size, fs::file_size(tmp.path() / "r/x.jpg"));
  EXPECT_EQ(scan.new_files(), 1u);
  EXPECT_EQ(scan.new_dirs(), 1u);
  // With images not allowed, the JPEG is left out and counted.
  const auto videos_only = scan_folder_for_import(tmp.path() / "r", {}, {}, {}, {2});
  EXPECT_TRUE(videos_only.plan.empty());
  EXPECT_EQ(videos_only.unsupported, (std::vector<UnsupportedFiles>{{"jpg", 1}}));
}

}  // namespace
}  // namespace kz::media_lib::test
