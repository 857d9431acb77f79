/*
 * Turns typed text into an absolute path and says what lies there. The text is trimmed and a
 * leading tilde expanded; then the checks for a relative path, a system folder and a failing stat
 * follow in that order, and the first that applies ends the probe. The registered command does
 * this for a list and answers with one JSON object per input, in the same order.
 */
#include "media_lib/content/resource_path_probe.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "app_state/app_paths.hpp"
#include "fs-support/volume.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"

namespace kz::media_lib {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

PathProbe probe_resource_path(const std::string& input, const std::optional<std::filesystem::path>& home) {
  // The kind starts as "missing" and stays so for a thing that exists but is neither a folder nor
  // a regular file, such as a FIFO.
  PathProbe out{input, trimmed(input), "missing", std::nullopt};
  const std::string& text = out.path;
  // The tilde must stand alone or before a slash or backslash; "~ann/x.mov" is left as it is and
  // ends as "not_absolute".
  if (home && !text.empty() && text.front() == '~' && (text.size() == 1 || text[1] == '/' || text[1] == '\\')) {
    std::string_view rest = std::string_view(text).substr(1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    // The separators after the tilde had to go first: joining the home folder with an absolute
    // path such as "/a.mov" would drop the home folder.
    out.path = rest.empty() ? home->string() : (*home / std::string(rest)).string();
  }
  if (out.path.empty() || out.path.front() != '/') {
    out.kind = "not_absolute";
    return out;
  }
  // Nothing of the system's own folders or another user's home is told, through whichever link
  // or mount it is asked for: only that it cannot be taken.
  if (fs_support::system_folder_holding(out.path)) {
    out.kind = "denied";
    return out;
  }
  struct stat st {};
  if (::stat(out.path.c_str(), &st) != 0) {
    // Errors other than these two, such as a link whose target is gone, count as "missing".
    out.kind = (errno == EACCES || errno == EPERM) ? "denied" : "missing";
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.kind = "directory";
  } else if (S_ISREG(st.st_mode)) {
    out.kind = "file";
    out.size = static_cast<uint64_t>(st.st_size);
  }
  return out;
}

std::vector<PathProbe> probe_resource_paths(const std::vector<std::string>& inputs,
                                            const std::optional<std::filesystem::path>& home) {
  std::vector<PathProbe> out;
  out.reserve(inputs.size());
  for (const auto& input : inputs) out.push_back(probe_resource_path(input, home));
  return out;
}

nlohmann::ordered_json path_probe_json(const PathProbe& p) {
  nlohmann::ordered_json j;
  j["input"] = p.input;
  j["path"] = p.path;
  j["kind"] = p.kind;
  j["size"] = p.size ? nlohmann::ordered_json(*p.size) : nlohmann::ordered_json(nullptr);
  return j;
}

void register_resource_path_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("probe_resource_paths", [](commands::Call& call) -> commands::Outcome {
    auto probes = probe_resource_paths(call.texts("paths"), app::resolve_home_dir());
    auto out = nlohmann::ordered_json::array();
    for (const auto& p : probes) out.push_back(path_probe_json(p));
    return out;
  });
}

}  // namespace kz::media_lib
