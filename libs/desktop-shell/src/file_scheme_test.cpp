#include "desktop-shell/file_scheme.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

#include "test-support/env.hpp"

namespace kz::shell {
namespace {

namespace fs = std::filesystem;

// An absent header reads as an empty string, the same as one with an empty value.
std::string header(const SchemeResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

class FileSchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "home";
    outside_ = tmp_.path() / "elsewhere";
    fs::create_directories(root_ / ".cache" / "thumbs");
    fs::create_directories(outside_);
    // The space and percent sign make escaping necessary, and each digit equals its offset, so a
    // body shows which bytes were read.
    write(root_ / ".cache" / "thumbs" / "a b%.jpg", "0123456789");
    write(outside_ / "secret.txt", "secret");
    fs::create_symlink(outside_ / "secret.txt", root_ / "link.txt");
    fs::create_directories(root_ / "dir");
    options_.roots = {root_};
    options_.max_chunk = 4;
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  std::string uri(const fs::path& p) const {
    std::string out = "asset://localhost";
    for (unsigned char c : p.string()) {
      // A raw percent sign would start an escape, so "a b%.jpg" becomes "a%20b%25.jpg"; slashes
      // stay as separators.
      if (c == ' ' || c == '%') {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }

  kz::testing::TempDir tmp_;
  fs::path root_, outside_;
  FileSchemeOptions options_;
};

TEST_F(FileSchemeTest, DecodesThePathOfAUri) {
  EXPECT_EQ(file_uri_path("asset://localhost/home/a%20b.jpg?v=2#x"), "/home/a b.jpg");
  EXPECT_EQ(file_uri_path("asset://localhost/%E2%9C%93"), "/\xE2\x9C\x93");
  // An escape cut short, an encoded NUL, a URI without a path and non-hex digits each give no
  // path.
  EXPECT_EQ(file_uri_path("asset://localhost/a%2"), std::nullopt);
  EXPECT_EQ(file_uri_path("asset://localhost/a%00b"), std::nullopt);
  EXPECT_EQ(file_uri_path("asset://localhost"), std::nullopt);
  EXPECT_EQ(file_uri_path("asset://localhost/%zz"), std::nullopt);
}

TEST_F(FileSchemeTest, ServesFilesUnderTheRootsInRanges) {
  const std::string u = uri(root_ / ".cache" / "thumbs" / "a b%.jpg");
  // The file has ten bytes and a chunk holds four. So 5-100 comes back as 5-8, stopped by the
  // chunk before the last byte, 9, while 8- ends at 9. A start at the size, a reversed range,
  // several ranges or another unit gives 416 with just the size.
  struct Case {
    std::optional<std::string> range;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {std::nullopt, 206, "0123", "bytes 0-3/10"},  // larger than one chunk
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=8-", 206, "89", "bytes 8-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=5-100", 206, "5678", "bytes 5-8/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=4-2", 416, "", "bytes */10"},
      {"bytes=0-1,3-4", 416, "", "bytes */10"},
      {"items=0-1", 416, "", "bytes */10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.value_or("(none)"));
    auto r = serve_file(options_, u, c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(header(r, "Content-Range"), c.content_range);
    if (r.status == 206) {
      EXPECT_EQ(r.mime, "image/jpeg");
    }
  }
  // Once the whole file fits in one chunk, a request without a range gets 200 instead of 206.
  options_.max_chunk = 1 << 20;
  auto whole = serve_file(options_, u, std::nullopt);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(header(whole, "Cache-Control"), "no-store");
}

TEST_F(FileSchemeTest, RefusesWhatLiesOutsideTheRoots) {
  EXPECT_EQ(serve_file(options_, uri(outside_ / "secret.txt"), std::nullopt).status, 403);
  // A link inside the root that leads out of it.
  EXPECT_EQ(serve_file(options_, uri(root_ / "link.txt"), std::nullopt).status, 403);
  // Climbing out with "..", also spelled in percent-encoding or with doubled slashes.
  EXPECT_EQ(serve_file(options_, uri(root_ / ".." / "elsewhere" / "secret.txt"), std::nullopt).status, 403);
  // Appended after uri() has run, which would turn their percent signs into %25. The second has no
  // leading slash because its %2F supplies it: home%2F..%2Felsewhere decodes to home/../elsewhere.
  for (const char* spelled : {"/%2E%2E/elsewhere/secret.txt", "%2F..%2Felsewhere%2Fsecret.txt",
                               "//..//elsewhere//secret.txt", "/./../elsewhere/secret.txt"}) {
    EXPECT_EQ(serve_file(options_, uri(root_) + spelled, std::nullopt).status, 403) << spelled;
  }
  // A sibling whose name only starts like the root.
  fs::create_directories(tmp_.path() / "home2");
  write(tmp_.path() / "home2" / "x.txt", "x");
  EXPECT_EQ(serve_file(options_, uri(tmp_.path() / "home2" / "x.txt"), std::nullopt).status, 403);
  EXPECT_EQ(serve_file(options_, uri(root_ / "dir"), std::nullopt).status, 403);
  EXPECT_EQ(serve_file(options_, uri(root_ / "missing.jpg"), std::nullopt).status, 404);
  EXPECT_EQ(serve_file(options_, "asset://localhost/rel%2", std::nullopt).status, 400);
  options_.roots.clear();
  EXPECT_EQ(serve_file(options_, uri(root_ / ".cache" / "thumbs" / "a b%.jpg"), std::nullopt).status, 403);
}

// What is served is the file the roots admitted: a link swapped in at its place, or at its
// folder's, once the check has resolved the path (here while the check asks where the system
// reaches it) is not followed to what it leads to.
TEST_F(FileSchemeTest, ServesTheFileItAdmittedNotALinkSwappedInSince) {
  // Named like the served file, so that a folder swapped for a link to outside_ still leads to an
  // existing file.
  write(outside_ / "clip.mp4", "secret");
  struct Case {
    const char* what;
    std::function<void(const fs::path& file)> swap;
    int status;
    std::string body;
  } cases[] = {
      {"nothing changes", [](const fs::path&) {}, 200, "mine"},
      {"the file becomes a link",
       [&](const fs::path& file) {
         fs::remove(file);
         fs::create_symlink(outside_ / "clip.mp4", file);
       },
       403, ""},
      {"its folder becomes a link",
       [&](const fs::path& file) {
         fs::rename(file.parent_path(), file.parent_path().string() + "-moved");
         fs::create_directory_symlink(outside_, file.parent_path());
       },
       403, ""},
  };
  options_.max_chunk = 1 << 20;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own folder, because the swaps leave links and a moved folder behind.
    const fs::path file = root_ / ("clips-" + std::to_string(n++)) / "clip.mp4";
    fs::create_directories(file.parent_path());
    write(file, "mine");
    // Held by pointer because std::function stores a copy of the lambda; the copy and the check
    // below must see the same flag.
    auto swapped = std::make_shared<bool>(false);
    options_.system_view = [&c, file, swapped](const fs::path& resolved) -> std::optional<fs::path> {
      if (resolved == file && !*swapped) {
        *swapped = true;
        c.swap(file);
      }
      return resolved;
    };
    const SchemeResponse r = serve_file(options_, uri(file), std::nullopt);
    // Without this, the case where nothing changes could pass even if the hook had never seen the
    // file.
    EXPECT_TRUE(*swapped);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(FileSchemeTest, NamesMediaTypes) {
  EXPECT_EQ(file_mime_type("/x/clip.MP4"), "video/mp4");
  EXPECT_EQ(file_mime_type("/x/song.flac"), "audio/flac");
  EXPECT_EQ(file_mime_type("/x/cover.webp"), "image/webp");
  EXPECT_EQ(file_mime_type("/x/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace kz::shell
