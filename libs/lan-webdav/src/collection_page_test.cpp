/*
 * Checks the HTML page rendered for a folder, together with size formatting, thumbnail cache keys
 * and the SipHash function. The page tests hand path segments, entries and a root name to
 * render_collection_page, then cut the result with split into title, stylesheet and body. Expected
 * bodies are assembled from the icon and tail constants and compared as whole strings, so one
 * changed byte of markup fails them. The remaining tests call their functions directly and need no
 * page.
 */
#include "lan-webdav/collection_page.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kz::lan_webdav {
namespace {

// These constants spell the markup out instead of taking it from the renderer, so an icon changed
// there fails here until both sides agree. The lead span is part of the constant because it opens
// a row.
constexpr std::string_view kFolder =
    R"(<span class="lead"><svg viewBox="0 0 24 24"><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/></svg></span>)";
// The chevron has no lead span: it closes a folder row, after the name. File rows end with their
// size and date instead.
constexpr std::string_view kChevron = R"(<svg viewBox="0 0 24 24"><path d="M9 6l6 6-6 6"/></svg>)";
constexpr std::string_view kSubtitles =
    R"(<span class="lead"><svg viewBox="0 0 24 24"><rect x="3" y="5" width="18" height="14" rx="2"/><path d="M7 11h10M7 15h4M13 15h4"/></svg></span>)";
constexpr std::string_view kDocument =
    R"(<span class="lead"><svg viewBox="0 0 24 24"><path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/></svg></span>)";
constexpr std::string_view kImage =
    R"(<span class="lead"><svg viewBox="0 0 24 24"><rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="9" cy="10" r="1.5"/><path d="M21 16l-5-5-8 8"/></svg></span>)";
constexpr std::string_view kAudio =
    R"(<span class="lead"><svg viewBox="0 0 24 24"><path d="M9 18V6l10-2v12"/><circle cx="6.5" cy="18" r="2.5"/><circle cx="16.5" cy="16" r="2.5"/></svg></span>)";
// Begins by closing main, because split cuts the body right after the opening tag. The script
// rewrites each time element in the reader's locale; without scripts the plain date in the markup
// stays visible.
constexpr std::string_view kTail =
    "</main><script>for(const t of document.querySelectorAll('time'))t.textContent=new Date(t.dateTime)"
    ".toLocaleDateString(undefined,{year:'numeric',month:'short',day:'numeric'})</script></body></html>";

// Splits a page into its title, its stylesheet and what follows the head, checking the fixed head.
struct Page {
  // The three parts stay empty when split misses a marker, so later comparisons fail instead of
  // reading garbage.
  std::string title, style, body;
};
Page split(const std::string& page) {
  const std::string head =
      R"(<!doctype html><html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover"><meta name="color-scheme" content="light dark"><link rel="icon" href="data:,"><title>)";
  Page out;
  // A wrong head is recorded but does not stop the function; the first 300 characters are printed
  // to show where it differs.
  EXPECT_TRUE(page.starts_with(head)) << page.substr(0, 300);
  const auto title_end = page.find("</title><style>");
  const auto style_end = page.find("</style></head><body><main>");
  EXPECT_NE(title_end, std::string::npos);
  EXPECT_NE(style_end, std::string::npos);
  // EXPECT_NE lets execution go on, and the fatal ASSERT forms cannot be used in a function that
  // returns a value. This return keeps npos out of the substr arithmetic below.
  if (title_end == std::string::npos || style_end == std::string::npos) return out;
  out.title = page.substr(head.size(), title_end - head.size());
  // 15 is the length of the marker between title and style, and 27 below is the length of the one
  // that ends the head. Both must change with the marker strings.
  out.style = page.substr(title_end + 15, style_end - title_end - 15);
  out.body = page.substr(style_end + 27);
  return out;
}

// Builds a file entry with modified in milliseconds since 1970. The path can be the same for all
// of them because the expected links are made from the name, not from the path.
DavFile file(std::string name, std::string mime, uint64_t size, std::optional<int64_t> modified,
             DavThumbnail thumbnail = DavThumbnail::none()) {
  return DavFile{std::move(name), std::move(mime), "/x", size, modified, std::move(thumbnail)};
}

// With no segments the root name serves as both title and heading, and no nav element is written.
// Folder links end in a slash, so relative links inside the opened folder resolve beneath it.
TEST(CollectionPage, RootListsFoldersWithoutBreadcrumbs) {
  const Page page = split(render_collection_page({}, {DavCollection{"Movies"}, DavCollection{"Photos"}}, "KelmoZib"));
  EXPECT_EQ(page.title, "KelmoZib");
  EXPECT_EQ(page.body, std::string(R"(<h1>KelmoZib</h1><p class="count">2 folders</p><ul><li><a href="Movies/">)") +
                           std::string(kFolder) + R"(<span class="name">Movies</span>)" + std::string(kChevron) +
                           R"(</a></li><li><a href="Photos/">)" + std::string(kFolder) +
                           R"(<span class="name">Photos</span>)" + std::string(kChevron) + "</a></li></ul>" +
                           std::string(kTail));
}

// Two segments deep, the root link climbs two levels and the Movies link one, while the current
// folder appears as heading only. 1536 bytes become 1.5 KB, and 1709647629120 ms becomes
// 14:07:09.120 UTC on 2024-03-05. The subtitle file has no modified time, so its row carries no
// time element, and its 1023 bytes stay in plain bytes.
TEST(CollectionPage, NestedFolderHasBreadcrumbsCountsAndFileRows) {
  const Page page = split(render_collection_page(
      {"Movies", "2024"},
      {DavCollection{"Extras"}, file("Trip.mp4", "video/mp4", 1536, 1709647629120, DavThumbnail::on_demand()),
       file("Trip.en.srt", "application/x-subrip", 1023, std::nullopt)},
      "KelmoZib"));
  EXPECT_EQ(page.title, "2024");
  EXPECT_EQ(page.body,
            std::string(R"(<nav><a href="../../">KelmoZib</a><span>/</span><a href="../">Movies</a></nav>)"
                        "<h1>2024</h1><p class=\"count\">1 folder \xC2\xB7 2 files</p><ul>"
                        R"(<li><a href="Extras/">)") +
                std::string(kFolder) + R"(<span class="name">Extras</span>)" + std::string(kChevron) + "</a></li>" +
                R"(<li><a href="Trip.mp4"><img class="lead thumb" loading="lazy" decoding="async" alt="" )"
                R"(onerror="this.style.visibility='hidden'" src="Trip.mp4?thumb=0"><span class="name">Trip.mp4</span>)"
                R"(<span class="meta">1.5 KB<br><time datetime="2024-03-05T14:07:09.120Z">2024-03-05</time></span></a></li>)"
                R"(<li><a href="Trip.en.srt">)" +
                std::string(kSubtitles) +
                R"(<span class="name">Trip.en.srt</span><span class="meta">1023 B</span></a></li></ul>)" +
                std::string(kTail));
}

// The count paragraph is still written, with no text in it, and a message takes the place of the
// list.
TEST(CollectionPage, EmptyFolderSaysSo) {
  const Page page = split(render_collection_page({"Empty"}, {}, "KelmoZib"));
  EXPECT_EQ(page.body, std::string(R"(<nav><a href="../">KelmoZib</a></nav><h1>Empty</h1><p class="count"></p>)"
                                   R"(<p class="empty">This folder is empty.</p>)") +
                           std::string(kTail));
}

// The same name needs two treatments: HTML entities where it is shown, percent-encoding where it
// is part of a link. The quote, for example, is &quot; in the text and %22 in href and src. The
// root name is escaped too.
TEST(CollectionPage, NamesAreEscapedInTextAndEncodedInLinks) {
  const std::string odd = R"(<b>&"it's" x)";
  // A ready thumbnail's path does not appear in the page; it shows up only as the key in the thumb
  // query, computed below with thumb_cache_key.
  DavThumbRef ref{"/thumbs/ab/cd.jpg", "image/jpeg"};
  const Page page = split(render_collection_page(
      {odd}, {DavCollection{odd}, file(odd + ".jpg", "image/jpeg", 2048, std::nullopt, DavThumbnail::of(ref))},
      "Home & <Away>"));
  const std::string shown = "&lt;b&gt;&amp;&quot;it&#39;s&quot; x";
  const std::string href = "%3Cb%3E%26%22it%27s%22%20x";
  EXPECT_EQ(page.title, shown);
  EXPECT_EQ(page.body,
            std::string(R"(<nav><a href="../">Home &amp; &lt;Away&gt;</a></nav><h1>)") + shown +
                R"(</h1><p class="count">1 folder · 1 file</p><ul><li><a href=")" + href + R"(/">)" + std::string(kFolder) +
                R"(<span class="name">)" + shown + "</span>" + std::string(kChevron) + R"(</a></li><li><a href=")" +
                href + R"(.jpg"><img class="lead thumb" loading="lazy" decoding="async" alt="" )"
                R"(onerror="this.style.visibility='hidden'" src=")" +
                href + ".jpg?thumb=" + thumb_cache_key(DavThumbnail::of(ref)) + R"("><span class="name">)" + shown +
                R"(.jpg</span><span class="meta">2.0 KB</span></a></li></ul>)" + std::string(kTail));
}

// One file per icon, with the rows expected in the order given, so rising positions prove that
// each file got its own icon.
TEST(CollectionPage, IconsFollowTheMimeType) {
  const Page page = split(render_collection_page(
      {"x"},
      {file("a.vtt", "text/vtt", 1, std::nullopt), file("b.png", "image/png", 1, std::nullopt),
       file("c.flac", "audio/flac", 1, std::nullopt), file("d.pdf", "application/pdf", 1, std::nullopt)},
      "K"));
  // A missing icon yields npos, the largest position, which fails the comparison where it stands
  // on the left. The last icon never stands there, hence the separate check at the end.
  const auto at = [&](std::string_view part) { return page.body.find(part); };
  EXPECT_LT(at(kSubtitles), at(kImage));
  EXPECT_LT(at(kImage), at(kAudio));
  EXPECT_LT(at(kAudio), at(kDocument));
  EXPECT_NE(at(kDocument), std::string::npos);
}

// Checks the stylesheet by fragments instead of in full. The dark fragments start with the media
// query, and the double brace after the last icon colour shows that its block is closed.
TEST(CollectionPage, StylesheetIsOneLineWithBothPalettes) {
  const Page page = split(render_collection_page({}, {}, "K"));
  EXPECT_EQ(page.style.find('\n'), std::string::npos);
  EXPECT_EQ(page.style.find("} "), std::string::npos);
  for (const char* part : {"--bg:#fafafa", "--card:#fff", "--fg:#18181b", "--muted:#71717a", "--line:#e4e4e7",
                           "--hover:#f4f4f5", "--icon:#a1a1aa", "@media (prefers-color-scheme:dark){:root{--bg:#09090b",
                           "--card:#18181b", "--fg:#f4f4f5", "--muted:#a1a1aa", "--line:#27272a", "--hover:#27272a",
                           "--icon:#71717a}}", "max-width:760px", "stroke-width:1.6", "border-radius:12px"}) {
    EXPECT_NE(page.style.find(part), std::string::npos) << part;
  }
}

TEST(CollectionPage, FormatSize) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {5ULL * 1024 * 1024 * 1024, "5.0 GB"},
      {3ULL << 40, "3.0 TB"},
      {2048ULL << 40, "2048.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

// An on-demand thumbnail has the fixed key 0. A ready one gets lowercase hex that depends on its
// path but not on its MIME type, and here it does not start with 0, which keeps it apart from the
// on-demand key.
TEST(CollectionPage, ThumbCacheKeyHashesTheReadyPath) {
  EXPECT_EQ(thumb_cache_key(DavThumbnail::on_demand()), "0");
  const std::string a = thumb_cache_key(DavThumbnail::of({"/thumbs/a.jpg", "image/jpeg"}));
  const std::string b = thumb_cache_key(DavThumbnail::of({"/thumbs/b.jpg", "image/jpeg"}));
  EXPECT_NE(a, b);
  EXPECT_EQ(a, thumb_cache_key(DavThumbnail::of({"/thumbs/a.jpg", "image/webp"})));
  EXPECT_NE(a.front(), '0');
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SipHash, MatchesTheReferenceVectors) {
  // The reference vectors of the 2-4 variant check the rounds, padding and finalisation the
  // 1-3 variant shares.
  std::string message;
  // The bytes 0 to 14 make one full 8-byte block and a tail of 7, so both the block loop and the
  // padding are exercised. The empty message reaches the padding alone.
  for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
  // The key bytes 00 to 0f, read as two little-endian 64-bit words.
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(siphash(k0, k1, "", 2, 4), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash(k0, k1, message, 2, 4), 0xa129ca6149be45e5ULL);
  // Ties the short form to the general one, so the checks on siphash count for siphash13 as well.
  EXPECT_EQ(siphash13(k0, k1, message), siphash(k0, k1, message, 1, 3));
}

}  // namespace
}  // namespace kz::lan_webdav
