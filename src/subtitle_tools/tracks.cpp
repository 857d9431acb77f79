/*
 * Turns subtitle work on video files into ffprobe and ffmpeg command lines, runs them, and reads
 * the answers. The argument builders, the parser and the naming helpers start no process; the
 * three functions that do are thin wrappers around them. A typical path lists the streams, picks
 * stream numbers from that list, then extracts or muxes by those numbers. Failures come back as
 * text in std::expected. Outputs must not exist beforehand and are checked for afterwards.
 */
#include "subtitle_tools/tracks.hpp"

#include <nlohmann/json.hpp>

#include "ffmpeg/ffmpeg_tools.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace kz::subtitle_tools {

namespace {

// Codec names, as ffprobe spells them, whose content is text. The size is part of the type, so
// adding a name means raising the 16.
constexpr std::array<std::string_view, 16> kTextCodecs = {
    "subrip", "srt",       "ass",        "ssa",  "mov_text", "webvtt", "text",     "microdvd",
    "subviewer", "subviewer1", "mpl2",   "sami", "realtext", "stl",    "vplayer",  "jacosub"};

// Folds ASCII case for tag keys and language codes. The casts matter: std::tolower is undefined
// for a negative char.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_ws(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Matches exactly and in lower case; a name not in the table, such as a bitmap codec's, counts as
// not text.
bool is_text_subtitle_codec(std::string_view codec) {
  return std::find(kTextCodecs.begin(), kTextCodecs.end(), codec) != kTextCodecs.end();
}

// The first key that matches decides. If its value is blank the result is empty, and a later key
// of the same name isn't tried.
std::optional<std::string> tag_value(const std::vector<std::pair<std::string, std::string>>& tags,
                                     std::string_view name) {
  for (const auto& [key, value] : tags) {
    if (!ascii_iequal(key, name)) continue;
    const auto trimmed = trim_ws(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

// Asks for just the fields parse_subtitle_streams reads; a new field there needs its entry here
// too.
std::vector<std::string> list_streams_args(const std::filesystem::path& file) {
  return {"-v", "error", "-select_streams", "s", "-show_entries",
          "stream=index,codec_name:stream_tags=language,title:stream_disposition=default,forced,hearing_impaired",
          "-of", "json", file.string()};
}

// Broken output is an error, while a file without subtitle streams gives an empty list. One
// malformed stream fails the whole answer, so a caller never works with a partial list.
std::expected<std::vector<SubtitleStream>, std::string> parse_subtitle_streams(std::string_view text) {
  auto fail = [](const std::string& why) {
    return std::unexpected("could not read ffprobe's answer: " + why);
  };
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (!root.is_object()) return fail("the answer is not an object");
  std::vector<SubtitleStream> out;
  auto it = root.find("streams");
  if (it == root.end() || it->is_null()) return out;
  if (!it->is_array()) return fail("\"streams\" is not a list");
  for (const auto& s : *it) {
    if (!s.is_object()) return fail("a stream is not an object");
    auto index = s.find("index");
    // Checked before the narrowing below, so a negative, fractional or too large number is refused
    // and not wrapped into some other stream's index.
    if (index == s.end() || !index->is_number_unsigned() || index->get<uint64_t>() > UINT32_MAX) {
      return fail("a stream has no valid \"index\"");
    }
    SubtitleStream stream;
    stream.stream_index = index->get<uint32_t>();
    if (auto codec = s.find("codec_name"); codec != s.end() && codec->is_string()) stream.codec = codec->get<std::string>();
    std::vector<std::pair<std::string, std::string>> tags;
    if (auto t = s.find("tags"); t != s.end() && t->is_object()) {
      for (auto tag = t->begin(); tag != t->end(); ++tag) {
        if (tag->is_string()) tags.emplace_back(tag.key(), tag->get<std::string>());
      }
    }
    // ffprobe writes dispositions as 0 or 1. A missing object, a missing key or a non-integer
    // counts as not set.
    auto flag = [&](const char* name) {
      auto d = s.find("disposition");
      if (d == s.end() || !d->is_object()) return false;
      auto f = d->find(name);
      return f != d->end() && f->is_number_integer() && f->get<int64_t>() != 0;
    };
    stream.language = tag_value(tags, "language");
    // "und" is the ISO 639 code for an undetermined language, so it is treated like no tag at all.
    if (stream.language && ascii_iequal(*stream.language, "und")) stream.language.reset();
    stream.title = tag_value(tags, "title");
    stream.is_default = flag("default");
    stream.forced = flag("forced");
    stream.hearing_impaired = flag("hearing_impaired");
    stream.text_based = stream.codec && is_text_subtitle_codec(*stream.codec);
    out.push_back(std::move(stream));
  }
  return out;
}

// Ordered JSON keeps the keys in the order they are assigned, and absent texts become null instead
// of being left out.
std::string embedded_subtitles_json(const std::vector<SubtitleStream>& streams) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  for (const auto& s : streams) {
    nlohmann::ordered_json j;
    j["streamIndex"] = s.stream_index;
    j["codec"] = opt(s.codec);
    j["language"] = opt(s.language);
    j["title"] = opt(s.title);
    j["default"] = s.is_default;
    j["forced"] = s.forced;
    j["hearingImpaired"] = s.hearing_impaired;
    j["textBased"] = s.text_based;
    list.push_back(std::move(j));
  }
  // Tags may hold bytes that aren't valid UTF-8. With the replace handler they turn into
  // replacement characters, where the default would throw.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Builds a name without extension. For "film", English gives "film.eng", forced French
// "film.fre.forced", and stream 3 without a language "film.track3". A second English track at
// stream 4 becomes "film.eng.4", provided the caller passes the same `used` set for the whole
// batch.
std::string extracted_track_name(std::string_view stem, const SubtitleStream& stream, std::set<std::string>& used) {
  std::string language;
  // Keeps letters, digits and hyphens, so a separator in the tag can't change the path: "en/US"
  // becomes "enUS".
  for (char c : stream.language.value_or("")) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') language += c;
  }
  std::string name = std::string(stem) + (language.empty() ? ".track" + std::to_string(stream.stream_index) : "." + language);
  if (stream.forced) name += ".forced";
  if (stream.hearing_impaired) name += ".sdh";
  if (used.contains(name)) name += "." + std::to_string(stream.stream_index);
  used.insert(name);
  return name;
}

// -n makes ffmpeg refuse to overwrite, and -nostdin keeps it from reading the terminal.
std::vector<std::string> writing_ffmpeg_args() { return {"-nostdin", "-hide_banner", "-loglevel", "error", "-n"}; }

// One run writes all the outputs, so the film is read once. ffmpeg applies options to the output
// path that follows them, hence the -map and codec before each path.
std::vector<std::string> extract_streams_args(const std::filesystem::path& file,
                                              const std::vector<std::pair<std::filesystem::path, uint32_t>>& outputs) {
  auto args = writing_ffmpeg_args();
  args.insert(args.end(), {"-i", file.string()});
  for (const auto& [path, index] : outputs) {
    args.insert(args.end(), {"-map", "0:" + std::to_string(index), "-c:s", "srt", path.string()});
  }
  return args;
}

// The codec for added tracks. Kept tracks are copied as they are and don't pass through here.
std::string_view ContainerKind::subtitle_codec() const {
  switch (family) {
    case ContainerFamily::Mp4: return "mov_text";
    case ContainerFamily::WebM: return "webvtt";
    case ContainerFamily::Matroska: break;
  }
  return "srt";
}

std::string_view ContainerKind::title_key() const { return family == ContainerFamily::Mp4 ? "handler_name" : "title"; }

// Decides the container of the result, not of the input: "clip.avi" or a name without extension
// gives mkv. MP4, M4V and MOV keep their own extension.
ContainerKind container_of(const std::filesystem::path& path) {
  std::string ext = path.filename().extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  if (ext == "mp4" || ext == "m4v" || ext == "mov") return {ContainerFamily::Mp4, ext};
  if (ext == "webm") return {ContainerFamily::WebM, "webm"};
  return {ContainerFamily::Matroska, "mkv"};
}

// With kept {2} and two new files the maps are 0:2, 1:0 and 2:0, and the new tracks become output
// subtitles 1 and 2. `kept` must hold subtitle streams, since its size is used as the offset.
std::vector<std::string> mux_args(const std::filesystem::path& input, const std::vector<uint32_t>& kept,
                                  const std::vector<SubtitleInput>& inputs, const ContainerKind& kind,
                                  const std::filesystem::path& output) {
  auto args = writing_ffmpeg_args();
  // Generates missing timestamps while reading. As an input option it must stand before the -i of
  // the film.
  args.insert(args.end(), {"-fflags", "+genpts", "-i", input.string()});
  for (const auto& in : inputs) args.insert(args.end(), {"-i", in.path.string()});
  // The question mark makes a map optional, so a film without sound doesn't fail.
  args.insert(args.end(), {"-map", "0:v?", "-map", "0:a?"});
  for (uint32_t index : kept) args.insert(args.end(), {"-map", "0:" + std::to_string(index)});
  if (kind.keeps_attachments()) args.insert(args.end(), {"-map", "0:t?"});
  for (size_t k = 1; k <= inputs.size(); ++k) args.insert(args.end(), {"-map", std::to_string(k) + ":0"});
  // Must come before the per-track codecs below: ffmpeg lets the last matching option win.
  args.insert(args.end(), {"-c", "copy"});
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string j = std::to_string(kept.size() + i);
    args.insert(args.end(), {"-c:s:" + j, std::string(kind.subtitle_codec())});
    const std::string_view label = trim_ws(inputs[i].label);
    if (!label.empty()) {
      args.insert(args.end(), {"-metadata:s:s:" + j, std::string(kind.title_key()) + "=" + std::string(label)});
    }
    // Clears the flags, so an added track doesn't compete with a kept default one.
    args.insert(args.end(), {"-disposition:s:" + j, "0"});
  }
  args.push_back(output.string());
  return args;
}

// Strips a trailing number and then the marker, so "Film (subtitled) (2)" gives "Film" and copies
// of copies don't pile up suffixes. A number alone goes too: "Film (2)" also gives "Film".
std::string subtitled_copy_base(std::string_view stem) {
  std::string base(stem);
  // " (n)" with one or more ASCII digits.
  if (base.size() >= 4 && base.back() == ')') {
    size_t open = base.size() - 1;
    while (open > 0 && std::isdigit(static_cast<unsigned char>(base[open - 1]))) --open;
    // `open` is the first digit here. The first test demands at least one digit, so "Film ()"
    // stays whole; the second keeps the two look-backs inside the string.
    if (open + 1 < base.size() && open >= 2 && base[open - 1] == '(' && base[open - 2] == ' ') {
      base.erase(open - 2);
    }
  }
  constexpr std::string_view kSubtitled = " (subtitled)";
  if (base.ends_with(kSubtitled)) base.erase(base.size() - kSubtitled.size());
  return base;
}

// kept_fds is handed on to the tool runner unchanged.
std::expected<std::vector<SubtitleStream>, std::string> list_subtitle_streams(const std::filesystem::path& ffprobe,
                                                                              const std::filesystem::path& file,
                                                                              const std::vector<int>& kept_fds) {
  auto out = ffmpeg::run_tool_keeping(ffprobe, list_streams_args(file), kept_fds);
  if (!out) return std::unexpected(out.error());
  return parse_subtitle_streams(*out);
}

namespace {

// symlink_status doesn't follow links, so a dangling link counts as taken too.
std::expected<void, std::string> refuse_existing(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return std::unexpected(path.string() + " already exists");
  }
  return {};
}

// Catches a run that reported success but left no regular file; a failed lookup counts as not
// written.
std::expected<void, std::string> require_written(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected("FFmpeg finished without writing " + path.string());
  return {};
}

}  // namespace

// Checks each output before the tool starts, so one taken name stops the batch with nothing
// written. Files already written stay if a later step fails, and removing them is up to the
// caller.
std::expected<void, std::string> extract_subtitle_streams(
    const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
    const std::vector<std::pair<std::filesystem::path, uint32_t>>& outputs, const std::vector<int>& kept_fds) {
  for (const auto& [path, index] : outputs) {
    if (auto free = refuse_existing(path); !free) return free;
  }
  auto ran = ffmpeg::run_tool_keeping(ffmpeg, extract_streams_args(file, outputs), kept_fds);
  if (!ran) return std::unexpected(ran.error());
  for (const auto& [path, index] : outputs) {
    if (auto written = require_written(path); !written) return written;
  }
  return {};
}

// The result goes to a path of its own; putting it in the film's place is left to the caller.
std::expected<void, std::string> mux_subtitles(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                                               const std::vector<uint32_t>& kept,
                                               const std::vector<SubtitleInput>& inputs, const ContainerKind& kind,
                                               const std::filesystem::path& output,
                                               const std::vector<int>& kept_fds) {
  if (auto free = refuse_existing(output); !free) return free;
  auto ran = ffmpeg::run_tool_keeping(ffmpeg, mux_args(input, kept, inputs, kind, output), kept_fds);
  if (!ran) return std::unexpected(ran.error());
  return require_written(output);
}

}  // namespace kz::subtitle_tools
