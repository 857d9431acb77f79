// The user's ffmpeg and ffprobe: where they are, whether they run, and how every tool run is
// started and judged. Nothing is cached: each use looks the programs up again.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kz::ffmpeg {

struct FfmpegTools {
  std::filesystem::path ffmpeg;
  std::filesystem::path ffprobe;
};

enum class FfmpegProblem { NotInstalled, ChosenMissing, ProbeMissing, CannotRun };
// "not_installed", "chosen_missing", "probe_missing", "cannot_run".
std::string_view to_string(FfmpegProblem problem);

struct FfmpegStatus {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> chosen_path;
  std::optional<FfmpegProblem> problem;
  std::optional<std::string> detail;
  bool installer_available = false;

  bool operator==(const FfmpegStatus&) const = default;
};

// The JSON text of a status, its six keys always present in their fixed order.
std::string status_to_json(const FfmpegStatus& status);

// Where find_program looks: the PATH value (none: unset) and, after it, fixed folders.
struct ProgramSearch {
  std::optional<std::string> path_env;
  std::vector<std::filesystem::path> fixed_folders;

  // PATH of this process, then /usr/local/bin, /usr/bin and /bin.
  static ProgramSearch from_environment();
};

// The first regular file (symbolic links followed; executability not checked) named `name` in
// the PATH folders, then the fixed folders. Empty and relative PATH entries are skipped.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const ProgramSearch& search = ProgramSearch::from_environment());

// The tools for the stored choice (none: looked up by name), or why there are none
// (NotInstalled, ChosenMissing or ProbeMissing).
std::expected<FfmpegTools, FfmpegProblem> locate_ffmpeg(
    const std::optional<std::string>& stored, const ProgramSearch& search = ProgramSearch::from_environment());

// "-nostdin", "-hide_banner", "-loglevel", "error", "-n": the start of every ffmpeg run that
// writes files.
std::vector<std::string> base_ffmpeg_args();

// The file stem of `program`, or "ffmpeg" when it has none.
std::string tool_display_name(const std::filesystem::path& program);

// Runs `program` with `args` (standard input from /dev/null, output and error captured) and
// waits, without a time limit unless `deadline` is given. Gives the standard output, or the
// failure text: the last three non-blank lines of standard error, else "<name> exited with
// exit status: N" / "... signal: N"; "could not start <name>: <reason>" when it cannot start;
// "<name> did not answer within <N> seconds" when the deadline passed (the child is killed).
std::expected<std::string, std::string> run_tool(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args);
std::expected<std::string, std::string> run_tool(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 std::chrono::seconds time_limit);
// As run_tool without a time limit, the program keeping `kept_fds` open: the files the one road
// to an item's file opened, which its arguments name as "/proc/self/fd/N".
std::expected<std::string, std::string> run_tool_keeping(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         const std::vector<int>& kept_fds);

// How long the "-version" run of a status may take.
inline constexpr std::chrono::seconds kVersionRunLimit{10};

// The status of the stored choice: located, then run with "-version". Blocks (starts a process).
FfmpegStatus probe_ffmpeg_status(const std::optional<std::string>& stored,
                                 const ProgramSearch& search = ProgramSearch::from_environment(),
                                 std::chrono::seconds time_limit = kVersionRunLimit);

// read_ffmpeg_config then locate_ffmpeg: what a job uses before any work ("-version" not run).
std::expected<FfmpegTools, FfmpegProblem> require_ffmpeg_tools(const std::filesystem::path& config_file);

}  // namespace kz::ffmpeg
