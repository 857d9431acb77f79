/*
 * Finds an ffmpeg and ffprobe pair, runs such tools and reports whether ffmpeg is usable. A stored
 * choice is taken alone, with no fallback to the search; with none stored, PATH and then the fixed
 * folders are searched. probe_ffmpeg_status joins the parts: it locates the pair, runs ffmpeg with
 * -version under a time limit and reads the version from the first line. The run functions share
 * run_tool_until, which returns the tool's output or an error text. Nothing is cached, so a call
 * sees the files as they are now.
 */
#include "ffmpeg/ffmpeg_tools.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "ffmpeg/ffmpeg_config.hpp"
#include "observability/log.hpp"
#include "platform/child_process.hpp"
#include "util-common/text.hpp"

namespace kz::ffmpeg {
namespace fs = std::filesystem;

namespace {

// stat follows symbolic links, so a link to a regular file counts, while a folder, a broken link
// or an unreachable path does not. Permission to execute is not checked here; a lack of it shows
// when the program is run.
bool regular_file_at(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Keeps empty parts: "a::b" gives "a", "" and "b", and empty text gives one empty part. Both
// callers skip the empty ones themselves.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// The last three lines of `err` that are not blank, joined with "\n".
std::string last_error_lines(std::string_view err) {
  std::vector<std::string> kept;
  for (auto& line : split(util::to_utf8_lossy(err), '\n')) {
    // Splitting at "\n" leaves the "\r" of a "\r\n" line end behind.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (util::is_blank(line)) continue;
    kept.push_back(std::move(line));
  }
  std::string joined;
  for (size_t i = kept.size() > 3 ? kept.size() - 3 : 0; i < kept.size(); ++i) {
    if (!joined.empty()) joined += '\n';
    joined += kept[i];
  }
  return joined;
}

// Common path of the three run functions. Success is the tool's captured output. The error is, by
// case, a start, time-out or wait failure, the tail of the tool's error output, or its exit status
// when that output is blank.
std::expected<std::string, std::string> run_tool_until(const fs::path& program, const std::vector<std::string>& args,
                                                       std::optional<std::chrono::seconds> limit,
                                                       const std::vector<int>& kept_fds = {}) {
  const std::string name = tool_display_name(program);
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program.string());
  argv.insert(argv.end(), args.begin(), args.end());
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The limit becomes a fixed point on the steady clock, which changes to the system time don't
  // move.
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  auto output = platform::run_captured(argv, deadline, kept_fds);
  if (!output) {
    using Kind = platform::RunFailure::Kind;
    switch (output.error().kind) {
      case Kind::CannotStart: return std::unexpected("could not start " + name + ": " + output.error().message);
      case Kind::TimedOut:
        KZ_WARN("ffmpeg", "external tool did not answer in time program={}", name);
        // `limit` has a value here: without one there was no deadline to miss.
        return std::unexpected(name + " did not answer within " + std::to_string(limit->count()) + " seconds");
      case Kind::WaitFailed: return std::unexpected("could not wait for " + name + ": " + output.error().message);
    }
  }
  if (output->status.success()) return std::move(output->out);
  const std::string lines = last_error_lines(output->err);
  KZ_WARN("ffmpeg", "external tool failed program={} status={}", name,
          output->status.code ? std::to_string(*output->status.code) : std::string("none"));
  if (!lines.empty()) return std::unexpected(lines);
  return std::unexpected(name + " exited with " + output->status.describe());
}

}  // namespace

std::string_view to_string(FfmpegProblem problem) {
  switch (problem) {
    case FfmpegProblem::NotInstalled: return "not_installed";
    case FfmpegProblem::ChosenMissing: return "chosen_missing";
    case FfmpegProblem::ProbeMissing: return "probe_missing";
    case FfmpegProblem::CannotRun: return "cannot_run";
  }
  // For a value outside the four named ones, which the language lets an enum hold.
  return "cannot_run";
}

std::string status_to_json(const FfmpegStatus& status) {
  // Absent facts are written as null, so the six keys are present whatever the status.
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["available"] = status.available;
  j["version"] = text_or_null(status.version);
  j["chosenPath"] = text_or_null(status.chosen_path);
  j["problem"] = status.problem ? nlohmann::ordered_json(std::string(to_string(*status.problem))) : nullptr;
  j["detail"] = text_or_null(status.detail);
  j["installerAvailable"] = status.installer_available;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ProgramSearch ProgramSearch::from_environment() {
  ProgramSearch search;
  if (const char* path = std::getenv("PATH")) search.path_env = std::string(path);
  // Searched after PATH, so programs in these folders are found even when PATH is unset or lacks
  // them.
  search.fixed_folders = {"/usr/local/bin", "/usr/bin", "/bin"};
  return search;
}

// The first regular file wins, in PATH order and then in the fixed folders. With PATH
// "bin:/opt/x:/usr/bin" the entry "bin" is skipped and /opt/x is tried first. `name` must be a
// bare file name, because joining an absolute path to a folder drops the folder.
std::optional<fs::path> find_program(std::string_view name, const ProgramSearch& search) {
  if (search.path_env) {
    for (const auto& folder : split(*search.path_env, ':')) {
      // An empty or relative entry would make the answer depend on the working folder.
      if (folder.empty() || folder.front() != '/') continue;
      fs::path candidate = fs::path(folder) / name;
      if (regular_file_at(candidate)) return candidate;
    }
  }
  for (const auto& folder : search.fixed_folders) {
    fs::path candidate = folder / name;
    if (regular_file_at(candidate)) return candidate;
  }
  return std::nullopt;
}

// Returns the pair or the reason there is none. A stored path that fails is reported and not
// replaced by a search hit, so the user's choice isn't silently swapped for another ffmpeg.
std::expected<FfmpegTools, FfmpegProblem> locate_ffmpeg(const std::optional<std::string>& stored,
                                                        const ProgramSearch& search) {
  if (stored) {
    const fs::path chosen(*stored);
    if (!regular_file_at(chosen)) return std::unexpected(FfmpegProblem::ChosenMissing);
    std::string probe_name = "ffprobe";
    const std::string file_name = chosen.filename().string();
    // Carries the extension over: "ffmpeg.bin" looks for "ffprobe.bin". A leading or final dot
    // starts no extension, so ".ffmpeg" and "ffmpeg." both look for plain "ffprobe".
    if (auto dot = file_name.rfind('.'); dot != std::string::npos && dot > 0 && dot + 1 < file_name.size()) {
      probe_name += file_name.substr(dot);
    }
    fs::path probe = chosen.parent_path() / probe_name;
    if (!regular_file_at(probe)) return std::unexpected(FfmpegProblem::ProbeMissing);
    return FfmpegTools{chosen, probe};
  }
  auto ffmpeg = find_program("ffmpeg", search);
  if (!ffmpeg) return std::unexpected(FfmpegProblem::NotInstalled);
  // Searched on its own, so the two may come from different folders. Either one missing counts as
  // not installed.
  auto ffprobe = find_program("ffprobe", search);
  if (!ffprobe) return std::unexpected(FfmpegProblem::NotInstalled);
  return FfmpegTools{*ffmpeg, *ffprobe};
}

// -nostdin keeps ffmpeg from reading standard input, and -n makes it exit instead of overwriting
// an existing output. With the log level at error, the lines quoted in a failure text are error
// messages.
std::vector<std::string> base_ffmpeg_args() { return {"-nostdin", "-hide_banner", "-loglevel", "error", "-n"}; }

// The file name without its extension, for messages: "/opt/ffprobe.bin" gives "ffprobe". A path
// with no file name gives "ffmpeg".
std::string tool_display_name(const fs::path& program) {
  std::string stem = program.stem().string();
  return stem.empty() ? std::string("ffmpeg") : util::to_utf8_lossy(stem);
}

// Without a limit this waits for as long as the program runs.
std::expected<std::string, std::string> run_tool(const fs::path& program, const std::vector<std::string>& args) {
  return run_tool_until(program, args, std::nullopt);
}

std::expected<std::string, std::string> run_tool(const fs::path& program, const std::vector<std::string>& args,
                                                 std::chrono::seconds time_limit) {
  return run_tool_until(program, args, time_limit);
}

// Has no time limit either; `kept_fds` goes unchanged to platform::run_captured.
std::expected<std::string, std::string> run_tool_keeping(const fs::path& program, const std::vector<std::string>& args,
                                                         const std::vector<int>& kept_fds) {
  return run_tool_until(program, args, std::nullopt, kept_fds);
}

// `available` turns true at the very end, once a version was read; the early returns set a problem
// instead. The chosen path and the installer flag are filled in first, so they are in the result
// whichever way it ends.
FfmpegStatus probe_ffmpeg_status(const std::optional<std::string>& stored, const ProgramSearch& search,
                                 std::chrono::seconds time_limit) {
  FfmpegStatus status;
  status.chosen_path = stored;
  status.installer_available = find_program("brew", search).has_value();
  auto tools = locate_ffmpeg(stored, search);
  if (!tools) {
    status.problem = tools.error();
    return status;
  }
  auto out = run_tool(tools->ffmpeg, {"-version"}, time_limit);
  if (!out) {
    status.problem = FfmpegProblem::CannotRun;
    status.detail = out.error();
    return status;
  }
  const std::string text = util::to_utf8_lossy(*out);
  // With no newline, find gives npos and the whole text is the first line.
  std::string_view first_line = std::string_view(text).substr(0, text.find('\n'));
  constexpr std::string_view kPrefix = "ffmpeg version ";
  std::string version;
  if (first_line.starts_with(kPrefix)) {
    std::string_view rest = util::trim(first_line.substr(kPrefix.size()));
    size_t end = 0;
    while (end < rest.size()) {
      char32_t c = 0;
      size_t len = util::decode_utf8(rest, end, c);
      if (len == 0) {  // not reached: the text was made valid above
        ++end;
        continue;
      }
      if (util::is_white_space(c)) break;
      end += len;
    }
    version = std::string(rest.substr(0, end));
  }
  // Empty when the prefix is missing or nothing follows it: the program ran and exited with
  // success, but its output is not ffmpeg's.
  if (version.empty()) {
    status.problem = FfmpegProblem::CannotRun;
    status.detail = "this file isn't ffmpeg";
    return status;
  }
  status.available = true;
  status.version = std::move(version);
  return status;
}

// Reads the config file anew on each call, so a changed choice takes effect at once. It checks
// that the two files are there but does not run them.
std::expected<FfmpegTools, FfmpegProblem> require_ffmpeg_tools(const fs::path& config_file) {
  return locate_ffmpeg(read_ffmpeg_config(config_file));
}

}  // namespace kz::ffmpeg
