// What typed or pasted paths denote before the UI offers to attach or add them: the absolute
// path (a leading "~" expanded), its kind and a file's size. Touches no database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kz::commands {
class Dispatcher;
}

namespace kz::media_lib {

struct PathProbe {
  std::string input;
  std::string path;
  // "file", "directory", "missing", "denied" (also for anything in the system's own folders or
  // another user's home, whatever is there), "not_absolute"
  std::string kind;
  std::optional<uint64_t> size;
};

PathProbe probe_resource_path(const std::string& input, const std::optional<std::filesystem::path>& home);
std::vector<PathProbe> probe_resource_paths(const std::vector<std::string>& inputs,
                                            const std::optional<std::filesystem::path>& home);
nlohmann::ordered_json path_probe_json(const PathProbe& probe);

void register_resource_path_commands(commands::Dispatcher& dispatcher);

}  // namespace kz::media_lib
