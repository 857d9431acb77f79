/*
 * Runs the subtitle listing against a fixture library with real resource rows and files.
 * add_resource builds each attached file and list runs the query, by default with the public-only
 * filter. The tests cover which resources count as tracks, their order and labels, trashed and
 * vault items, and the extension check by itself.
 */
#include "subtitle_tools/media_subtitles.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/sync/revision.hpp"

namespace kz::subtitle_tools {
namespace {

using namespace media_lib;

class MediaSubtitlesTest : public test::MediaLibraryFixture {
 protected:
  // Another resource of `item` with its own copy of a file in folder A.
  int64_t add_resource(int64_t item, const std::string& name, int64_t role, std::optional<std::string> title = {},
                       ScopeTag scope = {}) {
    std::ofstream(folder_path("A") / name) << "1\n00:00:01,000 --> 00:00:02,000\nHi.\n";
    const Revision rev = next_revision();
    int64_t resource = 0;
    // The resource, its name, its role and its location are written in one transaction, and the
    // first failing step returns its error, so a test doesn't go on with half a resource.
    auto r = db_->transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
      auto res = insert_resource(conn, item, scope, 1, rev, 1);
      if (!res) return std::unexpected(res.error());
      resource = *res;
      if (auto n = rename_resource_file_name(conn, resource, name, rev, 1); !n) return std::unexpected(n.error());
      // The role is set by a direct update because the insert call above is given none.
      if (auto s = conn.exec(fmt::format("UPDATE asset_resources SET role = {} WHERE id = {}", role, resource)); !s) {
        return s;
      }
      NewLocation loc;
      loc.resource_id = resource;
      loc.folder_id = folder_id("A");
      loc.file_name = name;
      loc.byte_size = 10;
      loc.probed_at_ms = 1;
      if (auto l = insert_location(conn, loc, rev, 1); !l) return std::unexpected(l.error());
      return {};
    });
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    // The title goes into the SQL text as it is, so callers pass titles without single quotes.
    if (title) exec(fmt::format("UPDATE asset_resources SET title = '{}' WHERE id = {}", *title, resource));
    return resource;
  }

  // A failed query fails the test and yields an empty list, so an expectation of "no tracks" can't
  // pass silently on an error.
  std::vector<SubtitleTrack> list(int64_t item, const VaultFilter& vault = VaultFilter::public_only()) {
    auto r = list_media_subtitles(*db_, item, vault);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : std::vector<SubtitleTrack>{};
  }
};

TEST_F(MediaSubtitlesTest, SidecarSubtitleFilesInResourceOrder) {
  const int64_t item = add_item({.name = "clip.mp4"});
  const int64_t upper = add_resource(item, "clip.SRT", ResourceRole::kSidecar);
  (void)add_resource(item, "cover.jpg", ResourceRole::kSidecar);
  (void)add_resource(item, "alt.srt", ResourceRole::kAlternate);
  const int64_t vtt = add_resource(item, "notes.vtt", ResourceRole::kSidecar, "  Notes  ");
  const int64_t blank = add_resource(item, "blank.srt", ResourceRole::kSidecar, "   ");
  // cover.jpg drops out by its extension and alt.srt by its role. The title "  Notes  " is
  // trimmed, and the title of only spaces falls back to the file name.
  EXPECT_EQ(list(item), (std::vector<SubtitleTrack>{{upper, "clip.SRT"}, {vtt, "Notes"}, {blank, "blank.srt"}}));
  EXPECT_EQ(subtitle_tracks_json({{upper, "clip.SRT"}, {vtt, "Notes"}}),
            fmt::format(R"([{{"resourceId":{},"label":"clip.SRT"}},{{"resourceId":{},"label":"Notes"}}])", upper, vtt));
  // An id that no item has gives an empty list, not an error.
  EXPECT_TRUE(list(987654).empty());

  // A trashed item still lists its tracks.
  exec(fmt::format("UPDATE assets SET trashed_at_ms = 1 WHERE id = {}", item));
  EXPECT_EQ(list(item).size(), 3u);
}

TEST_F(MediaSubtitlesTest, AVaultItemListsOnlyWhileItsVaultIsOpen) {
  const int64_t item = add_item({.name = "secret.mov", .vault = true});
  ScopeTag vault{};
  // The resource needs the same scope bytes as the item's vault to belong with it.
  vault.fill(0x5A);  // the fixture's vault
  const int64_t track = add_resource(item, "secret.srt", ResourceRole::kSidecar, std::nullopt, vault);
  // The same rows are read twice, so only the filter can explain the difference between the two
  // results.
  EXPECT_TRUE(list(item).empty());
  EXPECT_EQ(list(item, VaultFilter::unrestricted()), (std::vector<SubtitleTrack>{{track, "secret.srt"}}));
}

TEST(SubtitleFileNameTest, Extensions) {
  // The last name is an extension with nothing before it, which still counts.
  for (auto name : {"a.srt", "A.SRT", "b.VtT", ".srt"}) EXPECT_TRUE(is_subtitle_file_name(name)) << name;
  for (auto name : {"a.ass", "srt", "a.srt.bak", ""}) EXPECT_FALSE(is_subtitle_file_name(name)) << name;
}

}  // namespace
}  // namespace kz::subtitle_tools
