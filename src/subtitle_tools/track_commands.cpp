/*
 * Serves four commands over the subtitle tracks inside an item's video: list, extract, embed and
 * remove. Each body resolves the call to one opened source file, asks for the ffmpeg tools and
 * then probes the file's streams. The commands that write produce their output in a work folder
 * first; only then is a file attached to the item or the original replaced. Fingerprints of the
 * subtitle text decide what counts as a duplicate, in extraction and in embedding alike. An
 * in-place change holds a rewrite lock from before the probe until the new file facts are
 * recorded.
 */
#include "subtitle_tools/track_commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "app-file/file_util.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/media/attach_resources.hpp"
#include "media_lib/media/media_resource_service.hpp"
#include "observability/log.hpp"
#include "platform/system_trash.hpp"
#include "subtitle_tools/fingerprint.hpp"
#include "subtitle_tools/media_subtitles.hpp"
#include "subtitle_tools/rewrite.hpp"
#include "subtitle_tools/source.hpp"
#include "subtitle_tools/transcribe.hpp"
#include "video_frame/thumbnail_queue.hpp"

namespace kz::subtitle_tools {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

namespace {

constexpr const char* kTrackTarget = "kelmo_zib_lib::subtitles";

CommandError track_api(app_file::ApiError error) { return CommandError::api(std::move(error)); }
// `refuse` reports an invalid parameter, for requests the caller can correct; `fail` reports an
// internal error, and also carries the plain string errors of the extraction and embedding jobs.
std::unexpected<CommandError> refuse(std::string message) { return std::unexpected(track_api(invalid_param(std::move(message)))); }
std::unexpected<CommandError> fail(std::string message) { return std::unexpected(track_api(internal_error(std::move(message)))); }

// Compares against six fixed whitespace characters, so no locale takes part. Text made only of
// whitespace comes back empty, which the callers treat as no label or no path: "  Forced \n" gives
// "Forced", " \t" gives "".
std::string trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// None has two causes that callers can't tell apart: the file's text could not be read, or the
// text yields no fingerprint.
std::optional<SubtitleFingerprint> fingerprint_of(const fs::path& file) {
  auto text = read_subtitle_text(file);
  if (!text) return std::nullopt;
  return subtitle_fingerprint(*text);
}

// A linear scan, because `same_subtitles` compares two fingerprints at a time and gives no key to
// look up by.
bool known(const std::vector<SubtitleFingerprint>& prints, const SubtitleFingerprint& p) {
  return std::any_of(prints.begin(), prints.end(), [&](const auto& k) { return same_subtitles(k, p); });
}

// The application paths, or the refusal of a host without a library.
std::expected<std::shared_ptr<app::AppPaths>, CommandError> app_paths(const Call& call) {
  auto paths = call.registry().get<app::AppPaths>();
  if (!paths) return std::unexpected(track_api(internal_error("the library is not open")));
  return paths;
}

// A stream index from a command's list: an unsigned 32-bit number.
std::expected<std::vector<uint32_t>, CommandError> stream_indexes(const Call& call, std::string_view key) {
  std::vector<uint32_t> out;
  for (int64_t v : call.integers(key)) {
    // The range is checked while the value is still 64 bits wide. After the cast 4294967296 would
    // have become 0 and -1 would have become 4294967295, both naming a stream the caller did not
    // ask for.
    if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) {
      return std::unexpected(call.invalid_args(key, "invalid value: integer `" + std::to_string(v) + "`, expected u32"));
    }
    out.push_back(static_cast<uint32_t>(v));
  }
  return out;
}

// ---- list_embedded_subtitles -------------------------------------------------------------------

// The item's subtitle source and its file the call picks ("mediaId", "resourceId"), with the
// application folders the tools need.
struct PickedSource {
  std::shared_ptr<app::AppPaths> paths;
  SubtitleSource source;
  SourceFile picked;
};

// Stops at the first failure, in the order paths, source, file. The command bodies bind references
// into the returned value, so they keep it in a local variable until they are done; the opened
// file lives in it too.
std::expected<PickedSource, CommandError> picked_source(const Call& call) {
  auto paths = app_paths(call);
  if (!paths) return std::unexpected(paths.error());
  auto& db = call.state<media_lib::Database>();
  auto source = load_subtitle_source(db, call.integer("mediaId"));
  if (!source) return std::unexpected(track_api(source.error()));
  auto picked = pick_source_file(db, source->files, call.integer("resourceId"));
  if (!picked) return std::unexpected(track_api(picked.error()));
  return PickedSource{std::move(*paths), std::move(*source), std::move(*picked)};
}

// The probe gets the file's name together with its descriptors, as the other ffmpeg and ffprobe
// runs here do. The listing arrives as JSON text and is parsed into the value a command returns.
Outcome list_embedded_body(Call& call) {
  auto target = picked_source(call);
  if (!target) return std::unexpected(target.error());
  const auto& [paths, source, picked] = *target;
  auto tools = require_ffmpeg_tools(paths->ffmpeg_config_file);
  if (!tools) return std::unexpected(track_api(tools.error()));
  auto streams = list_subtitle_streams(tools->ffprobe, picked.name(), picked.fds());
  if (!streams) return fail(streams.error());
  return Json::parse(embedded_subtitles_json(*streams));
}

// ---- extract_embedded_subtitles ----------------------------------------------------------------

std::expected<std::vector<ExtractTrack>, CommandError> extract_tracks(const Call& call) {
  // The list is checked by hand, element by element, and the first bad one refuses the whole call
  // under the key "tracks". An empty list passes here; the command body refuses it.
  const Json& list = call.arg("tracks");
  auto bad = [&](std::string what) { return std::unexpected(call.invalid_args("tracks", what)); };
  if (!list.is_array()) return bad("invalid type, expected a sequence");
  std::vector<ExtractTrack> out;
  for (const Json& t : list) {
    if (!t.is_object()) return bad("invalid type, expected struct ExtractTrack");
    auto index = t.find("streamIndex");
    if (index == t.end()) return bad("missing field `streamIndex`");
    // JSON numbers above the signed 64-bit range turn negative when read as int64_t, so the check
    // below zero catches them as well: 18446744073709551615 reads as -1. Fractions fail
    // `is_number_integer`, even 2.0.
    if (!index->is_number_integer() || index->get<int64_t>() < 0 || index->get<int64_t>() > int64_t{UINT32_MAX}) {
      return bad("invalid value for `streamIndex`, expected u32");
    }
    ExtractTrack track{static_cast<uint32_t>(index->get<int64_t>()), std::nullopt};
    // A missing label and a null one mean the same: the track keeps no label and its resource gets
    // no title from here.
    if (auto label = t.find("label"); label != t.end() && !label->is_null()) {
      if (!label->is_string()) return bad("invalid type for `label`, expected a string");
      track.label = label->get<std::string>();
    }
    out.push_back(std::move(track));
  }
  return out;
}

}  // namespace

// Works in three passes: plan an output for each track, extract them all, then judge the results.
// A missing or image-based track ends the planning with an error, so one bad track means ffmpeg is
// not started at all. The returned files stand in the order of `tracks`, one for each request.
std::expected<std::vector<ExtractedFile>, std::string> run_extraction(const fs::path& ffmpeg, const fs::path& ffprobe,
                                                                      const SourceFile& file, const std::string& stem,
                                                                      const std::vector<ExtractTrack>& tracks,
                                                                      const fs::path& work_dir,
                                                                      const std::vector<KnownSubtitle>& existing) {
  auto streams = list_subtitle_streams(ffprobe, file.name(), file.fds());
  if (!streams) return std::unexpected(streams.error());
  std::vector<ExtractedFile> files;
  std::vector<std::pair<fs::path, uint32_t>> outputs;
  // One set serves the whole loop, so that naming a track can take the names already given into
  // account; two tracks in the same language would otherwise compete for one output path.
  std::set<std::string> used;
  for (const auto& track : tracks) {
    auto stream = std::find_if(streams->begin(), streams->end(),
                               [&](const SubtitleStream& s) { return s.stream_index == track.stream_index; });
    if (stream == streams->end()) return std::unexpected(std::string("that subtitle track is no longer in the file"));
    if (!stream->text_based) {
      return std::unexpected(std::string("image-based subtitles (Blu-ray / DVD) can't be turned into text"));
    }
    const fs::path out = work_dir / (extracted_track_name(stem, *stream, used) + ".srt");
    // A label that is blank after trimming is dropped here, so that the attached resource is not
    // given an empty title later.
    std::optional<std::string> label;
    if (track.label) {
      std::string t = trim(*track.label);
      if (!t.empty()) label = std::move(t);
    }
    // The verdict is a placeholder until the last pass. `files` and `outputs` are filled together,
    // so each path to be judged is also one that ffmpeg was asked to write.
    files.push_back({out, std::move(label), ExtractVerdict::Empty});
    outputs.emplace_back(out, track.stream_index);
  }
  if (auto extracted = extract_subtitle_streams(ffmpeg, file.name(), outputs, file.fds()); !extracted) {
    return std::unexpected(extracted.error());
  }
  std::vector<SubtitleFingerprint> prints;
  for (const auto& subtitle : existing) {
    // A known subtitle without a fingerprint is passed over; it can't make any extracted track
    // count as already attached.
    if (auto p = subtitle_fingerprint(subtitle.text)) prints.push_back(std::move(*p));
  }
  for (auto& f : files) {
    auto p = fingerprint_of(f.file);
    if (!p) {
      f.verdict = ExtractVerdict::Empty;
    } else if (known(prints, *p)) {
      f.verdict = ExtractVerdict::AlreadyAttached;
    } else {
      // The accepted print joins the known ones, so the first of several equal tracks wins. With A
      // known and tracks giving A, B, B and a blank text, the verdicts are AlreadyAttached,
      // Attach, AlreadyAttached, Empty.
      f.verdict = ExtractVerdict::Attach;
      prints.push_back(std::move(*p));
    }
  }
  return files;
}

namespace {

// Everything that can be refused early is settled before the work folder is made and ffmpeg runs:
// the arguments, the item, the tools, the attach environment and the place for the new files.
// Existing subtitles are read before extraction, so they are the state the tracks are compared
// with.
Outcome extract_embedded_body(Call& call) {
  auto tracks = extract_tracks(call);
  if (!tracks) return std::unexpected(tracks.error());
  if (tracks->empty()) return refuse("pick at least one track to extract");
  auto target = picked_source(call);
  if (!target) return std::unexpected(target.error());
  const auto& [paths, source, picked] = *target;
  auto& db = call.state<media_lib::Database>();
  const int64_t media_id = call.integer("mediaId");
  const auto existing = existing_subtitles(db, source.files);
  auto tools = require_ffmpeg_tools(paths->ffmpeg_config_file);
  if (!tools) return std::unexpected(track_api(tools.error()));
  auto env = media_lib::attach_env_from_states(call.registry());
  if (!env) return std::unexpected(track_api(env.error()));
  auto beside = subtitle_place(picked);
  if (!beside) return std::unexpected(track_api(beside.error()));
  auto dir = create_work_dir(paths->subtitle_work_dir);
  if (!dir) return fail(dir.error());
  const WorkDir work(*dir);

  auto files = run_extraction(tools->ffmpeg, tools->ffprobe, picked, output_stem(picked.row), *tracks, work.path(),
                              existing);
  if (!files) return fail(files.error());
  // On success the three counts add up to the number of requested tracks. One new track, two
  // duplicates and one blank one give attached 1, alreadyAttached 2, empty 1.
  uint64_t attached = 0, already = 0, empty = 0;
  const auto session = call.opt_text("sessionId");
  for (const auto& f : *files) {
    if (f.verdict == ExtractVerdict::AlreadyAttached) {
      ++already;
      continue;
    }
    if (f.verdict == ExtractVerdict::Empty) {
      ++empty;
      continue;
    }
    // The title is set in a second step because it needs the id of the resource that attaching
    // returns. An error in either step ends the command; subtitles attached in earlier rounds stay
    // attached.
    auto resource = attach_generated_subtitle(*env, beside->get(), f.file, media_id, session);
    if (!resource) return std::unexpected(track_api(resource.error()));
    if (f.label) {
      if (auto titled = media_lib::set_resource_title(db, *resource, *f.label); !titled) {
        return std::unexpected(track_api(titled.error()));
      }
    }
    ++attached;
  }
  // The ordered object becomes the command's Json by way of its text.
  nlohmann::ordered_json out;
  out["attached"] = attached;
  out["alreadyAttached"] = already;
  out["empty"] = empty;
  return Json::parse(out.dump());
}

// ---- embed_subtitles and remove_embedded_subtitles ---------------------------------------------

// The checked inputs of an embedding: the item's subtitle files (read as the one road to an
// item's file opened them, held open in `opened`), then the picked paths.
struct EmbedInputs {
  // `inputs` holds only paths and labels. Entries that came from resources depend on the matching
  // files in `opened`, so that vector has to outlive every tool run that reads them.
  std::vector<SubtitleInput> inputs;
  std::vector<SourceFile> opened;
};
std::expected<EmbedInputs, app_file::ApiError> embed_inputs(media_lib::Database& db,
                                                            const std::vector<media_lib::AssetFileRow>& files,
                                                            const std::vector<int64_t>& resource_ids,
                                                            const std::vector<std::string>& picked_paths) {
  EmbedInputs out;
  std::vector<SubtitleInput>& inputs = out.inputs;
  for (int64_t id : resource_ids) {
    auto file = pick_source_file(db, files, id);
    if (!file) return std::unexpected(file.error());
    const media_lib::AssetFileRow& row = file->row;
    // Both conditions are needed: a sidecar may be something other than a subtitle, and a file
    // with a subtitle's name may be attached in another role.
    if (row.role != media_lib::ResourceRole::sidecar() || !is_subtitle_file_name(row.file_name)) {
      return std::unexpected(invalid_param("\u201C" + row.file_name + "\u201D is not a subtitle file"));
    }
    // A missing title and an empty one both fall back to the name derived from the file's row.
    std::string label = row.title.value_or("");
    if (label.empty()) label = output_stem(row);
    // `row` refers into `*file`, so the label and the name are taken before the file is moved into
    // `opened`.
    inputs.push_back({file->name(), std::move(label)});
    out.opened.push_back(std::move(*file));
  }
  for (const auto& text : picked_paths) {
    const std::string trimmed = trim(text);
    const fs::path path(trimmed);
    const std::string name = path.filename().string();
    std::error_code ec;
    // The empty check comes first because `front()` on an empty string is undefined. A relative
    // path is refused, since it would be resolved against the process's working folder. With `ec`
    // a file system error doesn't throw but counts as not being a regular file, so an unreachable
    // path gets the same refusal as a deleted one, and so does a folder named "x.srt".
    if (trimmed.empty() || trimmed.front() != '/' || !fs::is_regular_file(path, ec)) {
      return std::unexpected(invalid_param("\u201C" + name + "\u201D isn't there any more"));
    }
    if (!is_subtitle_file_name(name)) {
      return std::unexpected(invalid_param("\u201C" + name + "\u201D is not a .srt or .vtt file"));
    }
    // Only the last extension goes: "/subs/Film.en.srt" gets the label "Film.en".
    std::string label = path.stem().string();
    inputs.push_back({path, label.empty() ? name : label});
  }
  return out;
}

// The in-place check: only the user's own file, in a container that keeps its extension.
std::expected<void, app_file::ApiError> check_in_place(const media_lib::AssetFileRow& row, const std::string& extension) {
  if (row.storage_kind != "reference") {
    return std::unexpected(
        invalid_param("only a file in one of your own folders can be changed in place \u2014 save a copy instead"));
  }
  // `extension` comes without a dot, so the file's own loses its dot before the comparison:
  // "Film.MKV" gives "MKV", which matches "mkv". A file without an extension stays empty and
  // matches only an empty one.
  std::string own = fs::path(row.path).filename().extension().string();
  if (!own.empty()) own.erase(0, 1);
  // The sizes are compared first because this form of `std::equal` takes no end for the second
  // range and would read past a shorter `extension`.
  const bool same = own.size() == extension.size() &&
                    std::equal(own.begin(), own.end(), extension.begin(), [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                    });
  if (!same) {
    return std::unexpected(
        invalid_param("this format can't hold subtitles, so the result is an MKV \u2014 save it as a copy instead"));
  }
  return {};
}

// The listed streams whose indexes are (keep = true) or are not (keep = false) in `wanted`, in the
// file's order; every wanted index must be listed.
std::expected<std::vector<uint32_t>, std::string> select_streams(const std::vector<SubtitleStream>& streams,
                                                                 const std::vector<uint32_t>& wanted, bool keep) {
  // Checks all wanted indexes before selecting, so a stale request fails as a whole instead of
  // being applied in part.
  for (uint32_t index : wanted) {
    if (std::none_of(streams.begin(), streams.end(), [&](const auto& s) { return s.stream_index == index; })) {
      return std::unexpected("subtitle track " + std::to_string(index) + " is no longer in the file");
    }
  }
  // With streams 2, 3 and 5 and wanted {5, 2}, keep = true gives 2, 5 and keep = false gives 3.
  // Duplicates in `wanted` change nothing, and an empty `wanted` gives no streams or all of them.
  std::vector<uint32_t> out;
  for (const auto& s : streams) {
    const bool listed = std::find(wanted.begin(), wanted.end(), s.stream_index) != wanted.end();
    if (listed == keep) out.push_back(s.stream_index);
  }
  return out;
}

// A successful job fills either `facts` or `copy`, and `embed_body` tells the two outcomes apart
// by whether `facts` is set.
struct EmbedJobResult {
  std::optional<media_lib::FileMapping> facts;  // in place
  fs::path copy;                                // as a copy
  uint32_t skipped = 0;
};

// The source is read as opened (`file`, with the descriptors `fds` of it and of the item's
// subtitle inputs); what is written beside it goes into its held folder (`place`).
std::expected<EmbedJobResult, std::string> run_embedding(const ffmpeg::FfmpegTools& tools, const SourceFile& file,
                                                         const SourcePlace& place, const std::vector<int>& fds,
                                                         const std::vector<uint32_t>& keep_request,
                                                         std::vector<SubtitleInput> inputs, const ContainerKind& kind,
                                                         bool in_place, const std::string& copy_base,
                                                         const fs::path& work) {
  auto streams = list_subtitle_streams(tools.ffprobe, file.name(), fds);
  if (!streams) return std::unexpected(streams.error());
  // The request names the tracks to keep, so a listed track left out of it is not among those
  // handed to the muxing step; an empty request keeps none.
  auto kept = select_streams(*streams, keep_request, true);
  if (!kept) return std::unexpected(kept.error());
  // Kept text tracks are extracted only to fingerprint them. Image-based tracks have no text to
  // compare, and tracks about to be dropped are left out on purpose of the comparison: a picked
  // file with the same text as a dropped track is no duplicate.
  std::vector<std::pair<fs::path, uint32_t>> kept_text;
  for (const auto& s : *streams) {
    if (s.text_based && std::find(kept->begin(), kept->end(), s.stream_index) != kept->end()) {
      kept_text.emplace_back(work / ("kept-" + std::to_string(s.stream_index) + ".srt"), s.stream_index);
    }
  }
  std::vector<SubtitleFingerprint> prints;
  if (!kept_text.empty()) {
    if (auto extracted = extract_subtitle_streams(tools.ffmpeg, file.name(), kept_text, fds); !extracted) {
      return std::unexpected(extracted.error());
    }
    for (const auto& [path, index] : kept_text) {
      if (auto p = fingerprint_of(path)) prints.push_back(std::move(*p));
    }
  }
  EmbedJobResult result;
  std::vector<SubtitleInput> remaining;
  // Each input is compared with the kept tracks and with the inputs accepted before it. With A
  // kept and inputs A, B, B, one B remains and `skipped` is 2. An input without a fingerprint is
  // never skipped; it goes on to the muxing step.
  for (auto& input : inputs) {
    auto p = fingerprint_of(input.path);
    if (p && known(prints, *p)) {
      ++result.skipped;
      continue;
    }
    if (p) prints.push_back(std::move(*p));
    remaining.push_back(std::move(input));
  }
  // Without this stop, a request made up only of duplicates would rewrite or copy the whole video
  // for no new subtitle.
  if (remaining.empty()) return std::unexpected(std::string("the subtitles you picked are already inside the video"));
  // In place, the output carries the original's own name. For a copy the name is joined as a
  // string, so dots in the base survive: "Film 1.5" with "mkv" gives "Film 1.5 (subtitled).mkv".
  const fs::path output = work / (in_place ? place.name : fs::path(copy_base + " (subtitled)." + kind.extension));
  if (auto muxed = mux_subtitles(tools.ffmpeg, file.name(), *kept, remaining, kind, output, fds); !muxed) {
    return std::unexpected(muxed.error());
  }
  // Reached only once muxing has succeeded, so a failed ffmpeg run leaves the original and its
  // folder as they were.
  if (in_place) {
    auto trash = platform::desktop_trash();
    auto facts = replace_file_in_place(place, output, *trash);
    if (!facts) return std::unexpected(facts.error());
    result.facts = std::move(*facts);
  } else {
    auto placed = place_next_to_original(place, output);
    if (!placed) return std::unexpected(placed.error());
    result.copy = *placed;
  }
  return result;
}

// After an in-place rewrite: the records of every copy, then the thumbnails of their items.
Outcome record_rewrite(const Call& call, media_lib::Database& db, const media_lib::AssetFileRow& row,
                       const media_lib::FileMapping& facts) {
  // The file on disk is already replaced when this runs. Failing to update the records is
  // therefore an error, while thumbnail trouble is only logged: it must not make a finished
  // rewrite look failed.
  auto items = record_in_place_rewrite(db, row, facts);
  if (!items) return std::unexpected(track_api(items.error()));
  auto env = video_frame::thumbnail_env(call.registry());
  if (!env) {
    KZ_WARN(kTrackTarget, "[subtitle-rewrite] thumbnail not queued: {}", env.error());
  } else if (auto queued = video_frame::queue_missing_thumbnails(*env, video_frame::ThumbnailScope::of_ids(*items));
             !queued) {
    KZ_WARN(kTrackTarget, "[subtitle-rewrite] thumbnail not queued: {}", queued.error().message);
  }
  return Json(nullptr);
}

// Embeds attached and freshly picked subtitle files, either into the video itself or into a copy
// attached to the item as an alternate. The in-place check comes before any input is opened, and
// the lock, tools and folders are ready before the job starts.
Outcome embed_body(Call& call) {
  auto keep = stream_indexes(call, "keepStreamIndexes");
  if (!keep) return std::unexpected(keep.error());
  const auto resource_ids = call.integers("subtitleResourceIds");
  const auto picked_paths = call.texts("subtitlePaths");
  if (resource_ids.empty() && picked_paths.empty()) return refuse("pick at least one subtitle to embed");
  auto target = picked_source(call);
  if (!target) return std::unexpected(target.error());
  const auto& [paths, source, picked] = *target;
  auto& db = call.state<media_lib::Database>();
  const int64_t media_id = call.integer("mediaId");
  const ContainerKind kind = container_of(picked.row.path);
  const bool in_place = call.boolean("inPlace");
  if (in_place) {
    if (auto ok = check_in_place(picked.row, kind.extension); !ok) return std::unexpected(track_api(ok.error()));
  }
  auto inputs = embed_inputs(db, source.files, resource_ids, picked_paths);
  if (!inputs) return std::unexpected(track_api(inputs.error()));
  // These are bare descriptor numbers that keep nothing open themselves. They stay valid because
  // `target` and `inputs` live until the end of this function; only the `inputs` member, with its
  // paths and labels, is moved into the job.
  std::vector<int> fds = picked.fds();
  for (const auto& input : inputs->opened) fds.push_back(input.opened->file.fd());
  auto place = open_source_place(*picked.opened);
  if (!place) return refuse("\u201C" + picked.row.file_name + "\u201D moved meanwhile: " + place.error());
  // Only a rewrite needs the lock, as a copy leaves the original untouched. It is declared at
  // function level so that it is still held while the new facts are recorded. Failing to get it
  // refuses at once rather than waiting.
  std::optional<RewriteLock> lock;
  if (in_place) {
    lock = RewriteLock::try_acquire(picked.row.path);
    if (!lock) return refuse(std::string(kFileBeingChangedText));
  }
  auto tools = require_ffmpeg_tools(paths->ffmpeg_config_file);
  if (!tools) return std::unexpected(track_api(tools.error()));
  // Only a copy gets attached, so only then is the environment needed. It is made before the job,
  // so that a host that can't attach is found out before a long ffmpeg run.
  std::optional<media_lib::AttachEnv> env;
  if (!in_place) {
    auto made = media_lib::attach_env_from_states(call.registry());
    if (!made) return std::unexpected(track_api(made.error()));
    env = std::move(*made);
  }
  auto dir = create_work_dir(paths->subtitle_work_dir);
  if (!dir) return fail(dir.error());
  const WorkDir work(*dir);

  auto result = run_embedding(*tools, picked, *place, fds, *keep, std::move(inputs->inputs), kind, in_place,
                              subtitled_copy_base(output_stem(picked.row)), work.path());
  if (!result) return fail(result.error());
  nlohmann::ordered_json out;
  out["skippedDuplicates"] = result->skipped;
  if (result->facts) {
    // Only an error is passed on from here; the null of a successful recording gives way to the
    // object with the skipped count.
    if (auto recorded = record_rewrite(call, db, picked.row, *result->facts); !recorded) return recorded;
    out["replaced"] = true;
    return Json::parse(out.dump());
  }
  auto attached = media_lib::attach_file_to_media(*env, media_id, result->copy, media_lib::ResourceRole::alternate(),
                                                  call.opt_text("sessionId"));
  if (!attached) {
    // A copy that could not be attached would stay beside the original without belonging to the
    // item, so it is removed. If that fails too, it is only logged, and the caller still gets the
    // attach error, which is the cause.
    if (auto removed = fs_support::gate_remove_file_if_exists(result->copy); !removed) {
      KZ_WARN(kTrackTarget, "[subtitle-embed] could not remove an unattached copy: {}", removed.error().message());
    }
    return std::unexpected(track_api(attached.error()));
  }
  out["replaced"] = false;
  return Json::parse(out.dump());
}

// Always works in place, so the storage and extension check and the lock apply without condition.
// It follows the steps of an in-place embedding, but with no new inputs and no fingerprints.
Outcome remove_embedded_body(Call& call) {
  auto remove = stream_indexes(call, "streamIndexes");
  if (!remove) return std::unexpected(remove.error());
  if (remove->empty()) return refuse("pick at least one track to remove");
  auto target = picked_source(call);
  if (!target) return std::unexpected(target.error());
  const auto& [paths, source, picked] = *target;
  auto& db = call.state<media_lib::Database>();
  const ContainerKind kind = container_of(picked.row.path);
  if (auto ok = check_in_place(picked.row, kind.extension); !ok) return std::unexpected(track_api(ok.error()));
  auto place = open_source_place(*picked.opened);
  if (!place) return refuse("\u201C" + picked.row.file_name + "\u201D moved meanwhile: " + place.error());
  auto lock = RewriteLock::try_acquire(picked.row.path);
  if (!lock) return refuse(std::string(kFileBeingChangedText));
  auto tools = require_ffmpeg_tools(paths->ffmpeg_config_file);
  if (!tools) return std::unexpected(track_api(tools.error()));
  auto dir = create_work_dir(paths->subtitle_work_dir);
  if (!dir) return fail(dir.error());
  const WorkDir work(*dir);

  auto streams = list_subtitle_streams(tools->ffprobe, picked.name(), picked.fds());
  if (!streams) return fail(streams.error());
  // The request names what goes, so keep = false turns it into the streams that stay. Removing
  // every track is allowed and leaves this list empty.
  auto kept = select_streams(*streams, *remove, false);
  if (!kept) return fail(kept.error());
  // The result is built in the work folder under the original's name, and the original is replaced
  // only after muxing succeeds.
  const fs::path output = work.path() / place->name;
  if (auto muxed = mux_subtitles(tools->ffmpeg, picked.name(), *kept, {}, kind, output, picked.fds()); !muxed) {
    return fail(muxed.error());
  }
  auto trash = platform::desktop_trash();
  auto facts = replace_file_in_place(*place, output, *trash);
  if (!facts) return fail(facts.error());
  return record_rewrite(call, db, picked.row, *facts);
}

}  // namespace

// The bodies are local to this source, so they are reached through these command names. The
// results of registering are discarded on purpose.
void register_track_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("list_embedded_subtitles", list_embedded_body);
  (void)dispatcher.register_body("extract_embedded_subtitles", extract_embedded_body);
  (void)dispatcher.register_body("embed_subtitles", embed_body);
  (void)dispatcher.register_body("remove_embedded_subtitles", remove_embedded_body);
}

}  // namespace kz::subtitle_tools
