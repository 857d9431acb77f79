// Where the application's own files beside its executable lie: the folder "lib/kelmozib" next to
// the executable's folder holds its private libraries and, under "binaries", helper programs.
#pragma once

#include <filesystem>
#include <optional>

namespace kz::platform {

// <folder of the running executable>/../lib/kelmozib; none when the executable's path cannot be
// determined.
std::optional<std::filesystem::path> app_resource_dir();

}  // namespace kz::platform
