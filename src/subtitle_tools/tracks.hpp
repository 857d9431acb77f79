// Subtitle tracks inside video files: ffprobe's listing read into streams, the names of
// extracted tracks, and the argument lists of the listing and extraction runs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kz::subtitle_tools {

struct SubtitleStream {
  std::optional<std::string> codec;
  std::optional<std::string> language;
  std::optional<std::string> title;
  uint32_t stream_index = 0;
  bool is_default = false;
  bool forced = false;
  bool hearing_impaired = false;
  bool text_based = false;
  bool operator==(const SubtitleStream&) const = default;
};

// Whether the codec is one of the 16 text subtitle codecs (exact names).
bool is_text_subtitle_codec(std::string_view codec);

// The trimmed value of the first tag whose key equals `name` ignoring ASCII case; none when
// there is no such key or its value is blank.
std::optional<std::string> tag_value(const std::vector<std::pair<std::string, std::string>>& tags, std::string_view name);

// ffprobe's arguments for listing the subtitle streams of `file`.
std::vector<std::string> list_streams_args(const std::filesystem::path& file);
// Reads ffprobe's JSON answer; the error is "could not read ffprobe's answer: <reason>".
std::expected<std::vector<SubtitleStream>, std::string> parse_subtitle_streams(std::string_view json);

// The JSON text of the listing: one object per stream, every key present, in the fixed order.
std::string embedded_subtitles_json(const std::vector<SubtitleStream>& streams);

// The name (without ".srt") of an extracted track: "<stem>.<language>" or "<stem>.track<index>",
// then ".forced" and ".sdh"; a name already used in the request gets "." and the index.
std::string extracted_track_name(std::string_view stem, const SubtitleStream& stream, std::set<std::string>& used);

// The leading arguments of every ffmpeg run that writes files.
std::vector<std::string> writing_ffmpeg_args();
// ffmpeg's arguments for writing each (output, stream index) of `file` as SRT in one run.
std::vector<std::string> extract_streams_args(const std::filesystem::path& file,
                                              const std::vector<std::pair<std::filesystem::path, uint32_t>>& outputs);

// ---- Rewriting a video's subtitle tracks ----------------------------------------------------

enum class ContainerFamily : uint8_t { Matroska, Mp4, WebM };

// What a rewritten file is written as: its extension, the codec and title key of added subtitle
// tracks, and whether the input's attachments (fonts) are kept.
struct ContainerKind {
  ContainerFamily family = ContainerFamily::Matroska;
  std::string extension;  // of the output, lower case
  std::string_view subtitle_codec() const;
  std::string_view title_key() const;
  bool keeps_attachments() const { return family == ContainerFamily::Matroska; }
};

// By the file name's extension (ASCII lower case): mkv; mp4, m4v and mov keep their own; webm;
// anything else becomes mkv.
ContainerKind container_of(const std::filesystem::path& path);

// One subtitle file to add as a track, with its title (may be blank).
struct SubtitleInput {
  std::filesystem::path path;
  std::string label;
};

// ffmpeg's whole argument list that copies `input`'s video and audio, the kept subtitle tracks
// and (Matroska) attachments, then adds each input as a subtitle track that is not default.
std::vector<std::string> mux_args(const std::filesystem::path& input, const std::vector<uint32_t>& kept,
                                  const std::vector<SubtitleInput>& inputs, const ContainerKind& kind,
                                  const std::filesystem::path& output);

// The base name of a subtitled copy: the stem without a trailing " (n)" and then without a
// trailing " (subtitled)", so a copy of a copy is named like the first copy.
std::string subtitled_copy_base(std::string_view stem);

// ---- Tool runs ---------------------------------------------------------------------------------
// An item's file is named to a tool as the file the one road to an item's file opened
// ("/proc/self/fd/N"); `kept_fds` are those descriptors, kept open in the tool while it runs.

// The file's subtitle streams in ffprobe's order, or the failure text.
std::expected<std::vector<SubtitleStream>, std::string> list_subtitle_streams(const std::filesystem::path& ffprobe,
                                                                              const std::filesystem::path& file,
                                                                              const std::vector<int>& kept_fds = {});
// Writes every (output, stream index) as SRT in one ffmpeg run; no output may exist already.
std::expected<void, std::string> extract_subtitle_streams(
    const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
    const std::vector<std::pair<std::filesystem::path, uint32_t>>& outputs, const std::vector<int>& kept_fds = {});
// Writes `output` (which must not exist) with mux_args in one ffmpeg run.
std::expected<void, std::string> mux_subtitles(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                                               const std::vector<uint32_t>& kept,
                                               const std::vector<SubtitleInput>& inputs, const ContainerKind& kind,
                                               const std::filesystem::path& output,
                                               const std::vector<int>& kept_fds = {});

}  // namespace kz::subtitle_tools
