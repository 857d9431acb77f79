/*
 * Checks the subtitle track helpers on fixed inputs and then against the real tools. Whole results
 * are compared, so the order of arguments and JSON keys is pinned along with their values. The
 * last test uses the helpers as a chain: ffmpeg builds a film, ffprobe's answer is parsed into
 * streams, the streams give output names and indexes, and ffmpeg extracts the tracks for
 * comparison with their sources. That test needs ffmpeg and ffprobe on the PATH; the others start
 * no process.
 */
#include "subtitle_tools/tracks.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "subtitle_tools/fingerprint.hpp"
#include "test-support/env.hpp"

namespace kz::subtitle_tools {
namespace {

namespace fs = std::filesystem;

TEST(TracksTest, ListingReadsStreamsLeniently) {
  // The four streams lose more and more keys: the first is complete, the third has no codec_name
  // and an empty disposition, and the last has neither disposition nor tags. The unknown keys
  // "programs" and "extra" must not disturb the reading.
  const char* answer = R"({"programs": [], "streams": [
    {"index": 2, "codec_name": "subrip", "disposition": {"default": 1, "forced": 0, "hearing_impaired": 0},
     "tags": {"LANGUAGE": " eng ", "title": "English"}},
    {"index": 3, "codec_name": "hdmv_pgs_subtitle", "disposition": {"default": 0, "forced": 1, "hearing_impaired": 1},
     "tags": {"language": "UND", "title": "   "}},
    {"index": 4, "disposition": {}, "tags": {"language": "und"}, "extra": true},
    {"index": 5, "codec_name": "ass"}
  ]})";
  auto streams = parse_subtitle_streams(answer);
  ASSERT_TRUE(streams) << streams.error();
  ASSERT_EQ(streams->size(), 4u);
  // The initializers follow the field order of SubtitleStream: codec, language, title, index, then
  // default, forced, hearing impaired and text based. Reordering the bools there would still
  // compile here but change what is checked.
  EXPECT_EQ((*streams)[0], (SubtitleStream{"subrip", "eng", "English", 2, true, false, false, true}));
  // The language "UND" means undetermined and is dropped whatever its case, and a title of spaces
  // counts as none. PGS subtitles are pictures, so text_based is false.
  EXPECT_EQ((*streams)[1], (SubtitleStream{"hdmv_pgs_subtitle", std::nullopt, std::nullopt, 3, false, true, true, false}));
  EXPECT_EQ((*streams)[2], (SubtitleStream{std::nullopt, std::nullopt, std::nullopt, 4, false, false, false, false}));
  EXPECT_TRUE((*streams)[3].text_based);
  // The text is compared as a string, so key order counts, and a missing codec, language or title
  // has to appear as null instead of being left out.
  EXPECT_EQ(embedded_subtitles_json({(*streams)[0], (*streams)[2]}),
            R"([{"streamIndex":2,"codec":"subrip","language":"eng","title":"English","default":true,"forced":false,)"
            R"("hearingImpaired":false,"textBased":true},{"streamIndex":4,"codec":null,"language":null,"title":null,)"
            R"("default":false,"forced":false,"hearingImpaired":false,"textBased":false}])");

  // An answer without "streams" is an empty listing and not an error.
  EXPECT_EQ(parse_subtitle_streams("{}")->size(), 0u);
  auto broken = parse_subtitle_streams("{\"streams\": [");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("could not read ffprobe's answer: ")) << broken.error();
  // A stream without an index could not be mapped later, so it fails the whole answer.
  EXPECT_FALSE(parse_subtitle_streams(R"({"streams": [{"codec_name": "srt"}]})"));
  // 4294967296 is 2^32, one more than uint32_t holds; it has to be an error, since wrapping would
  // turn it into stream 0.
  EXPECT_FALSE(parse_subtitle_streams(R"({"streams": [{"index": 4294967296}]})"));

  // Both keys match "TITLE" when case is ignored; the first one wins, and its "  x " is trimmed to
  // "x".
  EXPECT_EQ(tag_value({{"Title", "  x "}, {"title", "y"}}, "TITLE"), "x");
  EXPECT_EQ(tag_value({{"title", " "}, {"TITLE", "y"}}, "title"), std::nullopt);  // the first match decides
  for (auto codec : {"subrip", "srt", "ass", "ssa", "mov_text", "webvtt", "text", "microdvd", "subviewer",
                     "subviewer1", "mpl2", "sami", "realtext", "stl", "vplayer", "jacosub"}) {
    EXPECT_TRUE(is_text_subtitle_codec(codec)) << codec;
  }
  EXPECT_FALSE(is_text_subtitle_codec("dvd_subtitle"));
  // Codec names are matched with case, unlike tag keys.
  EXPECT_FALSE(is_text_subtitle_codec("SubRip"));
}

TEST(TracksTest, ExtractedTrackNames) {
  struct Case {
    std::optional<std::string> language;
    uint32_t index;
    bool forced, sdh;
    std::string expected;
  };
  // The order matters. Index 2 takes "movie.eng", so index 5 with the same language becomes
  // "movie.eng.5", while index 6 needs no number because ".forced" already makes its name
  // different. "zh_Hans" loses its underscore, and "../.." has nothing usable left, so it falls
  // back to the track index and no path separator reaches the file name.
  const Case cases[] = {
      {"eng", 2, false, false, "movie.eng"},      {"eng", 5, false, false, "movie.eng.5"},
      {"eng", 6, true, false, "movie.eng.forced"}, {"eng", 7, false, true, "movie.eng.sdh"},
      {"pt-BR", 8, false, false, "movie.pt-BR"},   {"zh_Hans", 9, false, false, "movie.zhHans"},
      {std::nullopt, 3, false, false, "movie.track3"}, {"../..", 10, false, false, "movie.track10"},
      {"eng", 11, true, true, "movie.eng.forced.sdh"},
  };
  // One set serves all the cases, as it would for one request; a fresh set per case would never
  // show a clash.
  std::set<std::string> used;
  for (const auto& c : cases) {
    SubtitleStream s;
    s.language = c.language;
    s.stream_index = c.index;
    s.forced = c.forced;
    s.hearing_impaired = c.sdh;
    EXPECT_EQ(extracted_track_name("movie", s, used), c.expected);
  }
}

// Runs a program through the shell and returns its standard output, or "FAILED" when it exits with
// an error. Arguments are put in single quotes, so spaces are fine but an argument must not
// contain a single quote itself.
std::string run(const std::string& program, const std::vector<std::string>& args) {
  std::string cmd = program;
  for (const auto& a : args) cmd += " '" + a + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    // The output is read to its end before pclose, so a child with more than a pipe's worth to say
    // is not cut off.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (::pclose(p) != 0) out = "FAILED";
  }
  return out;
}

// A Matroska file with two text tracks made by ffmpeg, listed by ffprobe and extracted in one
// ffmpeg run with the argument lists above.
TEST(TracksTest, MuxArgumentsByContainer) {
  // "-n" makes ffmpeg refuse to overwrite an existing output, and "-nostdin" keeps it from reading
  // the caller's input. The list is spelled out here so that a change to the shared leading
  // arguments shows up.
  const std::vector<std::string> lead = {"-nostdin", "-hide_banner", "-loglevel", "error", "-n"};
  auto with_lead = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = lead;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  // The kept track is output subtitle stream 0, so the added one is stream 1 in "-c:s:1" and the
  // options after it. "-c copy" covers the rest, and "0:t?" carries the fonts along; the "?" lets
  // a file without such streams pass.
  EXPECT_EQ(mux_args("film.mkv", {2}, {{"en.srt", "English"}}, container_of("film.mkv"), "out.mkv"),
            with_lead({"-fflags", "+genpts", "-i", "film.mkv", "-i", "en.srt", "-map", "0:v?", "-map", "0:a?", "-map",
                       "0:2", "-map", "0:t?", "-map", "1:0", "-c", "copy", "-c:s:1", "srt", "-metadata:s:s:1",
                       "title=English", "-disposition:s:1", "0", "out.mkv"}));
  // The same request for MP4 drops the attachment map, converts the added track to mov_text and
  // stores its title under handler_name.
  EXPECT_EQ(mux_args("film.mp4", {2}, {{"en.srt", "English"}}, container_of("film.mp4"), "out.mp4"),
            with_lead({"-fflags", "+genpts", "-i", "film.mp4", "-i", "en.srt", "-map", "0:v?", "-map", "0:a?", "-map",
                       "0:2", "-map", "1:0", "-c", "copy", "-c:s:1", "mov_text", "-metadata:s:s:1",
                       "handler_name=English", "-disposition:s:1", "0", "out.mp4"}));
  // A blank label adds no title; WebM takes WebVTT; nothing kept numbers the added tracks from 0.
  EXPECT_EQ(mux_args("a.webm", {}, {{"x.vtt", "  "}, {"y.srt", " Two "}}, container_of("a.webm"), "o.webm"),
            with_lead({"-fflags", "+genpts", "-i", "a.webm", "-i", "x.vtt", "-i", "y.srt", "-map", "0:v?", "-map",
                       "0:a?", "-map", "1:0", "-map", "2:0", "-c", "copy", "-c:s:0", "webvtt", "-disposition:s:0",
                       "0", "-c:s:1", "webvtt", "-metadata:s:s:1", "title=Two", "-disposition:s:1", "0", "o.webm"}));
  // Removal: the kept tracks only.
  EXPECT_EQ(mux_args("m.mov", {3, 5}, {}, container_of("m.mov"), "o.mov"),
            with_lead({"-fflags", "+genpts", "-i", "m.mov", "-map", "0:v?", "-map", "0:a?", "-map", "0:3", "-map",
                       "0:5", "-c", "copy", "o.mov"}));
}

TEST(TracksTest, ContainersAndCopyNames) {
  struct Case {
    const char* path;
    const char* extension;
    ContainerFamily family;
  };
  // The mp4 family keeps the input's own extension in lower case, while an unlisted one such as
  // avi turns into mkv. ".hidden" has no extension for std::filesystem, because a leading dot
  // belongs to the stem.
  const Case cases[] = {{"/v/a.MKV", "mkv", ContainerFamily::Matroska}, {"/v/a.Mp4", "mp4", ContainerFamily::Mp4},
                        {"/v/a.m4v", "m4v", ContainerFamily::Mp4},      {"/v/a.MOV", "mov", ContainerFamily::Mp4},
                        {"/v/a.webm", "webm", ContainerFamily::WebM},   {"/v/clip.avi", "mkv", ContainerFamily::Matroska},
                        {"/v/noext", "mkv", ContainerFamily::Matroska}, {"/v/.hidden", "mkv", ContainerFamily::Matroska}};
  for (const auto& c : cases) {
    const ContainerKind k = container_of(c.path);
    EXPECT_EQ(k.extension, c.extension) << c.path;
    EXPECT_EQ(k.family, c.family) << c.path;
  }
  // Each suffix is removed at most once, the number first: "clip (subtitled) (12)" becomes "clip
  // (subtitled)" and then "clip". In "clip (1) (subtitled)" the number is not last, so only the
  // second step applies and "(1)" stays. A number needs digits and a space before its bracket.
  const std::pair<const char*, const char*> names[] = {
      {"clip", "clip"},
      {"clip (subtitled)", "clip"},
      {"clip (subtitled) (1)", "clip"},
      {"clip (subtitled) (12)", "clip"},
      {"clip (2)", "clip"},
      {"clip ()", "clip ()"},
      {"clip(1)", "clip(1)"},
      {"clip (x)", "clip (x)"},
      {"clip (1) (subtitled)", "clip (1)"},
  };
  for (const auto& [stem, base] : names) EXPECT_EQ(subtitled_copy_base(stem), base) << stem;
}

TEST(TracksTest, ListAndExtractRealTracks) {
  kz::testing::TempDir dir;
  std::ofstream(dir / "en.srt") << "1\n00:00:00,500 --> 00:00:01,500\nHello there.\n\n";
  // The two files differ in text and in number of cues, so swapped tracks would be noticed at the
  // end.
  std::ofstream(dir / "fr.srt") << "1\n00:00:00,500 --> 00:00:01,500\nBonjour.\n\n2\n00:00:01,600 --> 00:00:01,900\nSalut.\n\n";
  // The maps put video at stream 0, audio at 1 and the subtitles at 2 and 3. The "s:s:0" and "s:0"
  // options count subtitle streams only, so they set the track with index 2.
  const std::string make = "ffmpeg -nostdin -v error -f lavfi -i testsrc=duration=2:size=64x48:rate=5 -f lavfi -i "
                           "sine=duration=2 -i '" + (dir / "en.srt").string() + "' -i '" + (dir / "fr.srt").string() +
                           "' -map 0 -map 1 -map 2 -map 3 -c:v mpeg4 -c:a aac -c:s srt -metadata:s:s:0 language=eng "
                           "-disposition:s:0 default -metadata:s:s:1 language=fre -metadata:s:s:1 title=French "
                           "-disposition:s:1 forced '" + (dir / "film.mkv").string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);

  auto streams = parse_subtitle_streams(run("ffprobe", list_streams_args(dir / "film.mkv")));
  ASSERT_TRUE(streams) << streams.error();
  ASSERT_EQ(streams->size(), 2u);
  EXPECT_EQ((*streams)[0], (SubtitleStream{"subrip", "eng", std::nullopt, 2, true, false, false, true}));
  EXPECT_EQ((*streams)[1], (SubtitleStream{"subrip", "fre", "French", 3, false, true, false, true}));

  std::set<std::string> used;
  std::vector<std::pair<fs::path, uint32_t>> outputs;
  // The index kept beside each path is the one ffprobe gave for the whole file, which is what
  // "-map 0:2" expects.
  for (const auto& s : *streams) outputs.emplace_back(dir / (extracted_track_name("film", s, used) + ".srt"), s.stream_index);
  EXPECT_EQ(outputs[1].first.filename(), "film.fre.forced.srt");
  const auto args = extract_streams_args(dir / "film.mkv", outputs);
  // ffmpeg applies output options to the next output path, so the map and codec are repeated
  // before each file.
  EXPECT_EQ(args, (std::vector<std::string>{"-nostdin", "-hide_banner", "-loglevel", "error", "-n", "-i",
                                            (dir / "film.mkv").string(), "-map", "0:2", "-c:s", "srt",
                                            outputs[0].first.string(), "-map", "0:3", "-c:s", "srt",
                                            outputs[1].first.string()}));
  ASSERT_NE(run("ffmpeg", args), "FAILED");
  for (auto [path, source] : {std::pair{outputs[0].first, dir / "en.srt"}, std::pair{outputs[1].first, dir / "fr.srt"}}) {
    std::ifstream a(path), b(source);
    // ffmpeg writes the SRT text anew, so the cues are compared by fingerprint and not byte by
    // byte.
    auto got = subtitle_fingerprint(std::string(std::istreambuf_iterator<char>(a), {}));
    auto want = subtitle_fingerprint(std::string(std::istreambuf_iterator<char>(b), {}));
    ASSERT_TRUE(got && want) << path;
    EXPECT_TRUE(same_subtitles(*got, *want)) << path;
  }
}

}  // namespace
}  // namespace kz::subtitle_tools
