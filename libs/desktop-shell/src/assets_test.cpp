/*
 * Checks lookups in packed assets against the source files on disk, then checks that unknown names
 * and undecodable data give no asset. The packed table comes from a function defined elsewhere,
 * while the corrupt one is built by hand.
 */
#include "desktop-shell/assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

std::span<const kz::shell::EmbeddedAsset> kz_test_web_assets();

namespace kz::shell {
namespace {

std::string read_source(const char* name) {
  std::ifstream in(std::string(KZ_SOURCE_DIR) + "/src/testdata/" + name, std::ios::binary);
  // A file that cannot be opened reads as an empty string, so the mistake shows up in the body
  // comparison.
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(AssetsTest, PackedFilesComeBackByteForByte) {
  AssetTable table(kz_test_web_assets());
  for (const char* path : {"/", "", "/index.html", "index.html?v=2"}) {
    auto a = table.find(path);
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->body, read_source("index.html"));
    EXPECT_EQ(a->mime, "text/html; charset=utf-8");
  }
  auto js = table.find("/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->body, read_source("app.js"));
  EXPECT_EQ(js->mime, "text/javascript; charset=utf-8");
  for (auto e : kz_test_web_assets()) EXPECT_LT(e.compressed_size, e.size) << e.path;
}

TEST(AssetsTest, UnknownAndEscapingPathsAreNotFound) {
  AssetTable table(kz_test_web_assets());
  for (const char* path : {"/missing.js", "/../index.html", "/a/../index.html", "/INDEX.HTML"})
    EXPECT_FALSE(table.find(path)) << path;
}

TEST(AssetsTest, CorruptDataIsRefused) {
  static const unsigned char kJunk[] = {1, 2, 3, 4, 5};
  // The name matches what "/" resolves to, so the lookup gets past the search and fails in
  // decompression.
  const EmbeddedAsset bad[] = {{"index.html", kJunk, sizeof kJunk, 100}};
  AssetTable table(bad);
  EXPECT_FALSE(table.find("/"));
}

}  // namespace
}  // namespace kz::shell
