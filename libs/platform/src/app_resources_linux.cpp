/*
 * Finds the resource folder beside the running executable's own folder: /opt/x/bin/app gives
 * /opt/x/lib/kelmozib, and an unreadable link gives none.
 */
#include "platform/app_resources.hpp"

namespace kz::platform {

std::optional<std::filesystem::path> app_resource_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  std::filesystem::path dir = exe.parent_path();
  if (dir.empty() || !dir.has_parent_path()) return std::nullopt;
  return dir.parent_path() / "lib" / "kelmozib";
}

}  // namespace kz::platform
