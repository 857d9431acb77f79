/*
 * Exercises the folder scan and the file classification on real files, each test building its
 * trees in temporary directories. One table builds small trees and compares the scan's counts, its
 * plan rendered as text, and its list of unsupported extensions. A second table classifies single
 * files and holds the answer against both a fixed code and a reference made of two independent
 * sniffs. Small builders assemble sealed files byte by byte, so a header can be made long, cut
 * short or malformed. The last test runs 400 files through one scan, to show that results stay
 * attached to their own paths and in walk order.
 */
#include "media_lib/import_scan.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "e2e-core/file_format.hpp"
#include "fs-support/file_info.hpp"
#include "media_lib/import_test_support.hpp"
#include "test-support/env.hpp"

namespace kz::media_lib::test {
namespace {

namespace fs = std::filesystem;

// Renders each plan entry as kind, path and depth, with the temporary directory cut off the front:
// `<tmp>/r/a` at depth 1 becomes "dir /r/a 1". The text keeps the plan's order, so comparing the
// vectors checks the order too.
std::vector<std::string> plan_text(const FolderScan& scan, const fs::path& base) {
  std::vector<std::string> out;
  const std::string prefix = base.native();
  for (const auto& e : scan.plan) {
    std::string p = plan_entry_path(e);
    // A path outside `base` stays whole, so it shows up in the comparison instead of being
    // shortened into something plausible.
    if (p.starts_with(prefix)) p = p.substr(prefix.size());
    out.push_back((std::holds_alternative<ImportPlanDir>(e) ? "dir " : "file ") + p + " " +
                  std::to_string(plan_entry_depth(e)));
  }
  return out;
}

TEST(ImportScanTest, TreesGiveTheirCountsAndPlans) {
  struct Case {
    const char* what;
    // `r` does not exist when this is called; the case of the missing root relies on that by
    // building nothing.
    std::function<void(const fs::path& r)> build;  // r = <tmp>/r
    std::set<std::string> known_folders;            // relative to <tmp>, "" = none
    std::set<std::string> known_files;
    std::vector<std::string> excludes;
    // `total_dirs` includes the root, so an empty root gives 1. `total_files` includes files that
    // end up unsupported or are already known.
    uint64_t total_files, total_dirs, existing;
    // New directories come before the file that needs them, deepest first: a file in `/r/a/b`
    // yields `/r/a/b`, `/r/a`, `/r`, then the file. A directory is planned only when something
    // below it calls for it, so an empty root plans nothing.
    std::vector<std::string> plan;  // relative to <tmp>
    std::vector<UnsupportedFiles> unsupported;
    std::string root = "/r";
  };
  const Case cases[] = {
      {"empty root", [](const fs::path& r) { fs::create_directories(r); }, {}, {}, {}, 0, 1, 0, {}, {}},
      {"every file known",
       [](const fs::path& r) {
         // Neither `/r` nor `/r/s` is a known folder here, yet the plan stays empty: known files
         // do not make their directories worth creating.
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
         // Both files count in `total_files`, but neither is planned, as type 3 is not among the
         // allowed types, nor listed, as their extensions are not among the counted ones.
         write_bytes(r / "notes.pdf", "%PDF-1.4\n%%EOF\n");
         write_bytes(r / "a.zip", std::string("PK\x03\x04", 4) + std::string(30, '\0'));
       },
       {}, {}, {}, 2, 1, 0, {}, {}},
      {"equal counts sort by extension",
       [](const fs::path& r) {
         // The avi file is written first in each round and both kinds reach 3, so finding aac
         // first in the result shows that the extension breaks the tie.
         for (int i = 0; i < 3; ++i) {
           write_bytes(r / ("v" + std::to_string(i) + ".avi"), "RIFF....AVI LIST");
           write_bytes(r / ("s" + std::to_string(i) + ".aac"), "\x01\x02\x03 not audio");
         }
       },
       {}, {}, {}, 6, 1, 0, {}, {{"aac", 3}, {"avi", 3}}},
      {"an excluded directory with a trailing slash",
       [](const fs::path& r) {
         // Nothing of the excluded directory is counted: the two directories are `/r` and
         // `/r/keep`, and the one file is `y.jpg`.
         write_jpeg(r / "skip/x.jpg");
         write_jpeg(r / "keep/y.jpg");
       },
       {}, {}, {"/r/skip/"}, 1, 2, 0, {"dir /r/keep 1", "dir /r 0", "file /r/keep/y.jpg 2"}, {}},
      {"links inside the tree are neither counted nor followed",
       [](const fs::path& r) {
         // The targets lie beside the root, so the picture could be reached only through a link; a
         // scan that followed one would count a file.
         write_jpeg(r.parent_path() / "outside/z.jpg");
         fs::create_directories(r);
         fs::create_symlink(r.parent_path() / "outside/z.jpg", r / "file-link.jpg");
         fs::create_directory_symlink(r.parent_path() / "outside", r / "dir-link");
       },
       {}, {}, {}, 0, 1, 0, {}, {}},
      {"a root that is a link to a directory is followed",
       [](const fs::path& r) {
         // Here `r` itself is the link. The plan must name the file as `/r/x.jpg`, through the
         // link, and not by its place under `real`.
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
    // Joins by plain string concatenation, because the relative paths start with a slash and the
    // path operator `/` would drop the base in favour of such a right-hand side.
    const auto abs = [&](const std::set<std::string>& rel) {
      std::set<std::string> out;
      for (const auto& p : rel) out.insert((base.native() + p));
      return out;
    };
    std::vector<std::string> excludes;
    // Concatenation also keeps a trailing slash as the case wrote it, which is what the trailing
    // slash case is about.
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
  // Stops the test before `plan[1]` is read. The root directory is entry 0 and the picture entry
  // 1, since directories precede the files they hold.
  ASSERT_EQ(scan.plan.size(), 2u);
  const auto& f = std::get<ImportPlanFile>(scan.plan[1]);
  EXPECT_EQ(f.format_code, 2);
  EXPECT_EQ(f.size, fs::file_size(tmp.path() / "r/x.jpg"));
  EXPECT_EQ(scan.new_files(), 1u);
  EXPECT_EQ(scan.new_dirs(), 1u);
  // With images not allowed, the JPEG is left out and counted.
  const auto videos_only = scan_folder_for_import(tmp.path() / "r", {}, {}, {}, {2});
  // The root directory disappears from the plan together with its only file.
  EXPECT_TRUE(videos_only.plan.empty());
  EXPECT_EQ(videos_only.unsupported, (std::vector<UnsupportedFiles>{{"jpg", 1}}));
}

// The prefix of one of our encrypted files around the given header JSON, then a few payload bytes.
std::string sealed_file(const nlohmann::json& header, std::optional<uint32_t> claimed_len = std::nullopt) {
  // The layout is four magic bytes, two 32-bit numbers, then the header JSON from offset 12.
  // `claimed_len` replaces the real header length in the second number, so a file can promise more
  // header than it holds.
  const std::string body = header.dump();
  std::string out = "KZIB";
  // Both numbers are written lowest byte first: a length of 300 becomes 2C 01 00 00.
  for (const uint32_t v : {2u, claimed_len.value_or(static_cast<uint32_t>(body.size()))})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out + body + std::string(40, '\x5A');
}

// Without a format the key is absent, not null. `slots` serves to grow the header: each slot adds
// over 120 characters, so 60 of them make more than 7200 bytes.
nlohmann::json sealed_header(std::optional<int> original_format, size_t slots = 1) {
  nlohmann::json h = {{"version", 2},
                      {"vault_id", "vault-a"},
                      {"file_id", "0b6f3c1e-8f4a-4b8e-9d2a-6f1e2d3c4b5a"},
                      {"cipher", {{"payload_nonce_base64", "AAAAAAAAAAAAAAAA"}}},
                      {"slots", nlohmann::json::array()}};
  if (original_format) h["original_format_code"] = *original_format;
  for (size_t i = 0; i < slots; ++i) h["slots"].push_back({{"wrapped_fk_base64", std::string(120, 'W')}});
  return h;
}

// The answer of the two sniffs each opening the file on its own.
std::expected<uint16_t, std::error_code> classified_by_separate_sniffs(const fs::path& path) {
  // The result has two layers: an error when the file could not be read, and an empty optional
  // when it was read but is not a sealed file, which leaves the decision to the plain sniff below.
  auto sniffed = e2e_core::sniff_file_header(path);
  if (!sniffed) return std::unexpected(std::make_error_code(std::errc::io_error));
  if (*sniffed) {
    const auto original = (*sniffed)->original_format_code;
    // Codes outside 1 to 16 are not believed: with 99 in the header, `a.jpg.kze` falls back to its
    // extension and gives 2.
    if (original && *original >= 1 && *original <= 16) return *original;
    return fs_support::format_code_from_extension(path);
  }
  auto code = fs_support::sniff_format_code(path);
  if (!code) return std::unexpected(code.error());
  return static_cast<uint16_t>(*code);
}

TEST(ImportScanTest, EachKindOfFileClassifiesOnOneOpen) {
  // The length is spelled out because the bytes contain zeros; without it the string would end
  // after the first four.
  const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00 rest of the picture", 31);
  struct Case {
    const char* what;
    std::function<void(const fs::path& p)> make;  // p = <tmp>/<name>
    const char* name;
    // 0 is a successful answer meaning an unknown format, while no value means that classification
    // must fail.
    std::optional<uint16_t> code;  // none: an error is answered
    bool separate_sniffs_answer = true;  // false where the separate sniffs would block
  };
  // A broken sealed prefix gives 0 and does not fall back to the extension, even for
  // `cut.jpg.kze`. The case that is not JSON overwrites offset 12, the header's opening brace, and
  // so leaves the claimed length correct.
  const Case cases[] = {
      {"picture", [&](const fs::path& p) { write_bytes(p, jpeg); }, "a.jpg", 2},
      {"picture under a wrong extension", [&](const fs::path& p) { write_bytes(p, jpeg); }, "a.png", 2},
      {"video brand", [](const fs::path& p) { write_bytes(p, std::string("\0\0\0\x18" "ftypisom\0\0\0\0", 16)); },
       "v.bin", 12},
      {"empty file", [](const fs::path& p) { write_bytes(p, ""); }, "e.jpg", 0},
      {"three bytes", [](const fs::path& p) { write_bytes(p, "\xFF\xD8\xFF"); }, "t.jpg", 0},
      {"sealed file with its format", [](const fs::path& p) { write_bytes(p, sealed_file(sealed_header(12))); },
       "x.kze", 12},
      {"sealed file without a format, named by its extension",
       [](const fs::path& p) { write_bytes(p, sealed_file(sealed_header(std::nullopt))); }, "clip.MP4.kze", 12},
      {"sealed file with a format out of range", [](const fs::path& p) { write_bytes(p, sealed_file(sealed_header(99))); },
       "a.jpg.kze", 2},
      {"sealed file whose header is longer than the first read",
       [](const fs::path& p) { write_bytes(p, sealed_file(sealed_header(1, 60))); }, "big.kze", 1},
      {"sealed prefix claiming more header than the file holds",
       [](const fs::path& p) { write_bytes(p, sealed_file(sealed_header(1), 9000)); }, "cut.jpg.kze", 0},
      {"sealed prefix over a header that is not JSON",
       [](const fs::path& p) { write_bytes(p, sealed_file(sealed_header(1)).replace(12, 1, "[")); }, "bad.kze", 0},
      {"a file that vanished after the listing", [](const fs::path&) {}, "gone.jpg", std::nullopt},
      {"a directory in a file's place", [](const fs::path& p) { fs::create_directories(p); }, "d.jpg", std::nullopt},
      {"link to a picture",
       [&](const fs::path& p) {
         // Classification follows a link given to it directly; leaving links out is the scan's
         // doing.
         write_bytes(p.parent_path() / "target", jpeg);
         fs::create_symlink(p.parent_path() / "target", p);
       },
       "l.jpg", 2},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nowhere", p); }, "dl.jpg",
       std::nullopt},
      {"a pipe in a file's place", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "p.jpg", 0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kz::testing::TempDir tmp;
    const fs::path p = tmp.path() / c.name;
    c.make(p);
    const auto code = classify_file_format(p);
    if (c.code) {
      ASSERT_TRUE(code) << code.error().message();
      EXPECT_EQ(*code, *c.code);
    } else {
      EXPECT_FALSE(code);
    }
    if (c.separate_sniffs_answer) {
      // Compares whole results, so on failure the error codes must agree too, not just the fact of
      // failing.
      EXPECT_EQ(code, classified_by_separate_sniffs(p));
    }
  }
}

TEST(ImportScanTest, AFileThatCannotBeOpenedIsCountedUnsupported) {
  // The superuser can open a file whatever its permission bits say, so the failure could not be
  // provoked.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind this user";
  kz::testing::TempDir tmp;
  write_jpeg(tmp.path() / "r/locked.jpg");
  fs::permissions(tmp.path() / "r/locked.jpg", fs::perms::none);
  EXPECT_FALSE(classify_file_format(tmp.path() / "r/locked.jpg"));
  const auto scan = scan_folder_for_import(tmp.path() / "r", {}, {}, {}, {1, 2, 4});
  fs::permissions(tmp.path() / "r/locked.jpg", fs::perms::owner_all);
  // The unreadable file still counts as met, and is listed under its extension like a file of
  // unknown format.
  EXPECT_EQ(scan.total_files, 1u);
  EXPECT_EQ(plan_text(scan, tmp.path()), std::vector<std::string>{});
  EXPECT_EQ(scan.unsupported, (std::vector<UnsupportedFiles>{{"jpg", 1}}));
}

// Many files of every kind over several directories: each plan entry keeps its own file's format
// and size and the walk's order, however the classification was spread.
TEST(ImportScanTest, ManyFilesKeepTheirOwnFormatSizeAndOrder) {
  kz::testing::TempDir tmp;
  const fs::path r = tmp.path() / "r";
  struct Kind {
    const char* ext;
    std::string head;
    uint16_t code;  // 0: left out
  };
  const Kind kinds[] = {{"jpg", std::string("\xFF\xD8\xFF\xE0", 4), 2},
                        {"png", "\x89PNG\r\n\x1A\n", 1},
                        {"gif", "GIF89a", 3},
                        {"mkv", "not a video at all", 0},
                        {"kze", sealed_file(sealed_header(15)), 15}};
  std::map<std::string, std::pair<uint16_t, uint64_t>> expected;  // path -> format, size
  std::map<std::string, uint64_t> left_out;
  // The cycles of 5 kinds, 7 directories and 3 subdirectories share no factor, so every
  // combination occurs within 105 files and each directory holds a mix of kinds.
  for (int i = 0; i < 400; ++i) {
    const Kind& k = kinds[i % std::size(kinds)];
    const fs::path p = r / ("d" + std::to_string(i % 7)) / ("s" + std::to_string(i % 3)) /
                       (std::to_string(i) + "." + k.ext);
    // Padding by `i` bytes gives files of one kind different sizes, so a size attached to the
    // wrong path is noticed.
    const std::string bytes = k.head + std::string(static_cast<size_t>(i), 'x');
    write_bytes(p, bytes);
    if (k.code) expected[p.native()] = {k.code, bytes.size()};
    else ++left_out[k.ext];
  }
  const auto scan = scan_folder_for_import(r, {}, {}, {}, {1, 2, 4});
  EXPECT_EQ(scan.total_files, 400u);
  std::vector<std::string> file_order;
  std::map<std::string, std::pair<uint16_t, uint64_t>> got;
  for (const auto& e : scan.plan) {
    if (const auto* f = std::get_if<ImportPlanFile>(&e)) {
      file_order.push_back(f->path);
      got[f->path] = {f->format_code, f->size};
    }
  }
  EXPECT_EQ(got, expected);
  // The walk's order: depth first, each directory's entries as listed.
  std::vector<std::string> walk_order;
  // Listing order is up to the file system, so the expected order is taken from a second walk of
  // the unchanged tree instead of being sorted or written down.
  const std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_directory()) walk(e.path());
      else if (expected.contains(e.path().native())) walk_order.push_back(e.path().native());
    }
  };
  walk(r);
  EXPECT_EQ(file_order, walk_order);
  std::vector<UnsupportedFiles> unsupported;
  // Only mkv files are left out, 400 / 5 = 80 of them.
  for (const auto& [ext, n] : left_out) unsupported.push_back({ext, n});
  EXPECT_EQ(scan.unsupported, unsupported);
}

}  // namespace
}  // namespace kz::media_lib::test
