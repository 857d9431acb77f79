// Helpers of the frame and thumbnail tests: media made with the real ffmpeg, read back with
// ffprobe.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test-support/shell.hpp"

namespace kz::video_frame::test {

// Builds small media files for tests by shelling out to ffmpeg, and measures results with ffprobe.
// The media makers only put together an argument string, and make_media adds the common flags,
// runs the command and asserts on its exit status. The check here needs both programs on the PATH
// and gives false if either is absent.
inline bool have_ffmpeg() {
  return std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") == 0;
}
inline std::string quoted(const std::filesystem::path& p) { return kz::test_support::shell_quote(p); }
inline std::string capture(const std::string& cmd) { return kz::test_support::shell_output(cmd); }
// Runs ffmpeg with `args` writing `out` (replaced).
inline void make_media(const std::filesystem::path& out, const std::string& args) {
  // ffmpeg does not create missing folders, so the parent must exist before it runs.
  std::filesystem::create_directories(out.parent_path());
  const int rc = std::system(("ffmpeg -hide_banner -loglevel error -y " + args + " " + quoted(out)).c_str());
  // A fatal assertion returns from this function only, so a calling test runs on after a failed
  // encode unless it checks for that itself.
  ASSERT_EQ(rc, 0) << out;
}
// At 30 frames a second the default 2 seconds give 60 frames. Width and height must be even, as
// yuv420p halves both for colour.
inline void make_video(const std::filesystem::path& out, const std::string& size = "320x240", double seconds = 2) {
  make_media(out, "-f lavfi -i testsrc=s=" + size + ":d=" + std::to_string(seconds) +
                      ":r=30 -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
}
inline void make_image(const std::filesystem::path& out, const std::string& size = "640x480") {
  make_media(out, "-f lavfi -i testsrc=s=" + size + " -frames:v 1");
}
inline void make_audio_with_art(const std::filesystem::path& out, const std::filesystem::path& picture) {
  // Input 0 is the tone and input 1 the picture. The picture is copied without re-encoding, so it
  // must already be in a format that MP3 cover art can hold.
  make_media(out, "-f lavfi -i sine=d=1 -i " + quoted(picture) +
                      " -map 0 -map 1 -c:a libmp3lame -c:v copy -id3v2_version 3 -disposition:v attached_pic");
}
inline void make_audio(const std::filesystem::path& out) { make_media(out, "-f lavfi -i sine=d=1 -c:a libmp3lame"); }
// "WxH" of the first video stream.
inline std::string dims(const std::filesystem::path& p) {
  return capture("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x " + quoted(p));
}

}  // namespace kz::video_frame::test
