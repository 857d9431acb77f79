/*
 * Names the cache folders that may hold decrypted bytes, removes them whole, and forgets a closed
 * session. The sweep takes its folders from the list function, so a folder added there is swept as
 * well. Each removal stands alone: one that fails is logged and the next follows.
 */
#include "e2e/plaintext_temp.hpp"

#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"

namespace kz::e2e {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLog = "e2e::plaintext_temp";
}  // namespace

std::vector<fs::path> plaintext_temp_dirs(const app::AppPaths& paths) {
  return {paths.player_temp_dir,
          paths.preview_temp_dir,
          paths.cover_capture_dir,
          paths.cache_dir / "e2e-previews",
          paths.cache_dir / "cover-capture",
          paths.cache_dir / "e2e-player"};
}

void sweep_plaintext_temp(const app::AppPaths& paths, std::string_view reason) {
  for (const auto& dir : plaintext_temp_dirs(paths)) {
    auto removed = fs_support::gate_remove_dir_all_if_exists(dir);
    if (!removed) {
      KZ_WARN(kLog, "[plaintext-temp] failed to sweep {} ({}): {}", dir.string(), reason, removed.error().message());
      continue;
    }
    // An absent folder is a success holding false, distinct from the error above.
    if (*removed) KZ_INFO(kLog, "[plaintext-temp] swept {} ({})", dir.string(), reason);
  }
}

void clear_active_session_if(app::ActiveSessionSlot& slot, std::string_view session_id) {
  slot.clear_if(session_id);
}

}  // namespace kz::e2e
