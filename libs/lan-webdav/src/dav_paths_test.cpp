/*
 * Pins down the string rules that request handling rests on: which Host values pass, how a target
 * becomes decoded segments, how segments become an href again, and how text and ETags are written.
 * The tests share no state and open no socket or file. Two of them loop over a table and print the
 * failing input, so a new case is one more row.
 */
#include "lan-webdav/dav_paths.hpp"

#include <gtest/gtest.h>

namespace kz::lan_webdav {
namespace {

// A missing header passes but an empty one does not, hence the optional. A bare "local" and an
// incomplete address such as 192.168.1 fail.
TEST(DavHost, OnlyAddressesLocalNamesAndLocalhostPass) {
  struct Case {
    std::optional<std::string_view> host;
    bool passes;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"192.168.1.20:41520", true},
      {"10.0.0.7", true},
      {"[::1]:41520", true},
      {"[fe80::1]", true},
      {"studio.local.", true},
      {"Studio.LOCAL:41520", true},
      {"localhost", true},
      {" localhost:8080 ", true},
      {"example.com", false},
      {"evil.example.com:41520", false},
      {"local", false},
      {"[::1", false},
      {"[nope]:1", false},
      {"192.168.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_dav_host(c.host), c.passes) << c.host.value_or("(none)");
}

// Splitting comes before decoding, so %2F yields a slash inside one segment, while the dot check
// sees decoded text and refuses %2E%2E. Bytes that are not valid UTF-8 are refused too, such as
// the overlong slash %C0%AF.
TEST(DavPath, DecodesSegmentsAndRefusesDotsAndBadEscapes) {
  struct Case {
    std::string_view path;
    std::optional<DavSegments> segments;
  };
  const Case cases[] = {
      {"/", DavSegments{}},
      {"", DavSegments{}},
      {"/a%2Fb", DavSegments{"a/b"}},
      {"//Movies///2024/", DavSegments{"Movies", "2024"}},
      {"/My%20Film.mp4", DavSegments{"My Film.mp4"}},
      {"/%C3%A9t%c3%a9", DavSegments{"\xC3\xA9t\xC3\xA9"}},
      {"/a/%zz", std::nullopt},
      {"/a/%2", std::nullopt},
      {"/a/%", std::nullopt},
      {"/a/../b", std::nullopt},
      {"/a/./b", std::nullopt},
      {"/%2E%2E/etc", std::nullopt},
      {"/%FF", std::nullopt},
      {"/%C0%AF", std::nullopt},
      {"/...", DavSegments{"..."}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_dav_path(c.path), c.segments) << c.path;
}

TEST(DavPath, AbsoluteTargetsKeepTheirPath) {
  EXPECT_EQ(dav_request_path("/Movies/"), "/Movies/");
  EXPECT_EQ(dav_request_path("http://192.168.1.2:41520/Movies/"), "/Movies/");
  EXPECT_EQ(dav_request_path("http://192.168.1.2:41520"), "/");
}

TEST(DavHref, EncodesEverySegmentAndMarksCollections) {
  EXPECT_EQ(percent_encode_segment("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode_segment("a b/c?#%\xC3\xA9"), "a%20b%2Fc%3F%23%25%C3%A9");
  // The root has no segment to close, so both flags give the single slash.
  EXPECT_EQ(build_dav_href({}, true), "/");
  EXPECT_EQ(build_dav_href({}, false), "/");
  EXPECT_EQ(build_dav_href({"Movies", "2024"}, true), "/Movies/2024/");
  EXPECT_EQ(build_dav_href({"Movies", "My Film.mp4"}, false), "/Movies/My%20Film.mp4");
}

TEST(DavText, EscapingAndETags) {
  EXPECT_EQ(html_escape(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  EXPECT_EQ(xml_escape("caf\xC3\xA9"), "caf\xC3\xA9");
  // Both numbers are written in hex: 4096 is 1000, and 1700000000000 ms is 18bcfe56800. An unknown
  // time counts as 0.
  EXPECT_EQ(dav_etag(4096, 1700000000000), "\"1000-18bcfe56800\"");
  EXPECT_EQ(dav_etag(0, std::nullopt), "\"0-0\"");
}

}  // namespace
}  // namespace kz::lan_webdav
