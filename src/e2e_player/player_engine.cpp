/*
 * Decides which program plays a stream and which kind of engine it is. EngineLookup holds the
 * inputs of that decision (environment, folders, program search); from_process fills it from the
 * running process, and resolve_player_engine reads its inputs only through it. The resolver tries
 * its sources in a fixed order, and the first hit wins: companion player before mpv, and for each
 * an explicit path before a bundled binary. The search path comes last, with iina-cli after mpv.
 */
#include "e2e_player/player_engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/app_resources.hpp"
#include "util-common/text.hpp"

namespace kz::e2e_player {
namespace fs = std::filesystem;

namespace {

// Follows links, so a dangling link counts as missing. The kind of entry and its execute
// permission are not looked at.
bool exists_at(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    if (exists_at(c)) return c;
  }
  return std::nullopt;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The folder quoted by the final error: the source tree in a development build, else the
// resource folder.
std::string bundle_folder(const EngineLookup& lookup) {
  if (lookup.dev_source_dir) return lookup.dev_source_dir->string();
  if (lookup.resource_dir) return lookup.resource_dir->string();
  return ".";
}

}  // namespace

std::string_view player_engine_name(PlayerEngineKind kind) {
  switch (kind) {
    case PlayerEngineKind::Companion: return "Kelmo Player";
    case PlayerEngineKind::Mpv: return "mpv";
    case PlayerEngineKind::Iina: return "IINA";
  }
  return "mpv";
}

std::string_view player_engine_program_name(PlayerEngineKind kind) {
  switch (kind) {
    case PlayerEngineKind::Companion: return "kelmo-player";
    case PlayerEngineKind::Mpv: return "mpv CLI";
    case PlayerEngineKind::Iina: return "iina-cli";
  }
  return "mpv CLI";
}

EngineLookup EngineLookup::from_process() {
  EngineLookup lookup;
  lookup.getenv = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // A value that is not valid UTF-8 reads as unset, so the resolver moves on to its next source.
    // An empty value still counts as set.
    if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
  lookup.resource_dir = platform::app_resource_dir();
#ifdef KZ_DEV_SOURCE_DIR
  // A development build also looks where it was started and in its source tree; a release never
  // runs a helper program found there.
  std::error_code ec;
  if (auto cwd = fs::current_path(ec); !ec) lookup.working_dir = cwd;
  lookup.dev_source_dir = fs::path(KZ_DEV_SOURCE_DIR);
#endif
  lookup.search = ffmpeg::ProgramSearch::from_environment();
  return lookup;
}

// The order is the priority, as first_existing takes the first hit. The resource folder comes
// first with both names; after it, the name with the triple is tried in the working and source
// folders before the plain name is tried in either.
std::vector<fs::path> sidecar_candidates(const EngineLookup& lookup, std::string_view name) {
  const std::string with_triple = std::string(name) + "-" + std::string(kSidecarTriple);
  std::vector<fs::path> out;
  if (lookup.resource_dir) {
    out.push_back(*lookup.resource_dir / "binaries" / with_triple);
    out.push_back(*lookup.resource_dir / "binaries" / std::string(name));
  }
  for (const std::string& file : {with_triple, std::string(name)}) {
    if (lookup.working_dir) out.push_back(*lookup.working_dir / "binaries" / file);
    if (lookup.dev_source_dir) out.push_back(*lookup.dev_source_dir / "binaries" / file);
  }
  return out;
}

std::expected<PlayerEngine, std::string> resolve_player_engine(const EngineLookup& lookup) {
  auto env = [&](const char* name) { return lookup.getenv ? lookup.getenv(name) : std::nullopt; };

  // A path that is set is final: if nothing exists there, the caller gets an error instead of
  // another engine.
  if (auto path = env("KELMO_ZIB_PLAYER_PATH")) {
    if (exists_at(*path)) return PlayerEngine{*path, PlayerEngineKind::Companion};
    return std::unexpected("player engine unavailable: KELMO_ZIB_PLAYER_PATH points to missing kelmo-player binary '" +
                           *path + "'");
  }
  if (auto sidecar = first_existing(sidecar_candidates(lookup, "kelmo-player"))) {
    return PlayerEngine{*sidecar, PlayerEngineKind::Companion};
  }
  if (auto path = env("KELMO_ZIB_MPV_PATH")) {
    if (!exists_at(*path)) {
      return std::unexpected("player engine unavailable: KELMO_ZIB_MPV_PATH points to missing binary '" + *path + "'");
    }
    // Only the file name decides, in any letter case: "/opt/IINA-cli" is Iina, while
    // "/opt/iina/mpv" is Mpv.
    const std::string file = ascii_lower(fs::path(*path).filename().string());
    return PlayerEngine{*path, file.starts_with("iina") ? PlayerEngineKind::Iina : PlayerEngineKind::Mpv};
  }
  if (auto sidecar = first_existing(sidecar_candidates(lookup, "mpv"))) {
    return PlayerEngine{*sidecar, PlayerEngineKind::Mpv};
  }
  if (auto mpv = ffmpeg::find_program("mpv", lookup.search)) return PlayerEngine{*mpv, PlayerEngineKind::Mpv};
  if (lookup.search.path_env) {
    std::string_view rest = *lookup.search.path_env;
    for (;;) {
      const size_t colon = rest.find(':');
      const std::string_view folder = rest.substr(0, colon);
      // Empty and relative entries are skipped, so the result does not depend on the current
      // folder: "/a::bin:/b" tries only /a/iina-cli and /b/iina-cli.
      if (!folder.empty() && folder.front() == '/') {
        fs::path candidate = fs::path(folder) / "iina-cli";
        if (exists_at(candidate)) return PlayerEngine{candidate, PlayerEngineKind::Iina};
      }
      // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
      // the last entry forever.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::unexpected("player engine unavailable: bundle " + bundle_folder(lookup) + "/binaries/kelmo-player-" +
                         std::string(kSidecarTriple) +
                         " or set KELMO_ZIB_PLAYER_PATH (dev-only fallbacks: install mpv on PATH, set "
                         "KELMO_ZIB_MPV_PATH, or install IINA.app)");
}

}  // namespace kz::e2e_player
