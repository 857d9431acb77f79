// Which external player plays vault media: the companion player shipped beside the application,
// or mpv / IINA installed by the user. Looked up anew on every open; nothing is cached.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ffmpeg/ffmpeg_tools.hpp"

namespace kz::e2e_player {

enum class PlayerEngineKind { Companion = 0, Mpv = 1, Iina = 2 };

struct PlayerEngine {
  std::filesystem::path program;
  PlayerEngineKind kind = PlayerEngineKind::Mpv;
};

// "Kelmo Player", "mpv", "IINA".
std::string_view player_engine_name(PlayerEngineKind kind);
// The program name in launch errors: "kelmo-player", "mpv CLI", "iina-cli".
std::string_view player_engine_program_name(PlayerEngineKind kind);

// The target triple in sidecar file names.
inline constexpr std::string_view kSidecarTriple = "x86_64-unknown-linux-gnu";

// Everything the lookup reads from its surroundings.
struct EngineLookup {
  std::function<std::optional<std::string>(const char*)> getenv;
  std::optional<std::filesystem::path> resource_dir;
  // Development builds only: the working folder and the source tree (candidates 3 and 4).
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::filesystem::path> dev_source_dir;
  ffmpeg::ProgramSearch search;

  // This process: its environment, the application's resource folder, and, in a development
  // build, the working folder and the source tree it was built from.
  static EngineLookup from_process();
};

// The sidecar candidates of `name`, in order of preference.
std::vector<std::filesystem::path> sidecar_candidates(const EngineLookup& lookup, std::string_view name);

std::expected<PlayerEngine, std::string> resolve_player_engine(const EngineLookup& lookup = EngineLookup::from_process());

}  // namespace kz::e2e_player
