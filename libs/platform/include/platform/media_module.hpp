// Pictures, clips and sounds are read by a module of our own that the platform layer loads on
// first use ("libkelmozib-media.so" in the private library folder), so commands that never touch
// media start without the image and codec libraries. Every media entry of this layer loads it
// by itself; these two are for start-up checks, status and tests.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kz::platform {

// Where this process loads the module from: lib/kelmozib/ beside the bin/ folder of the running
// executable (never a search path). Empty when the executable's own path is unknown.
std::filesystem::path media_module_path();

// Loads the module now if it is not loaded yet. An error text naming the file when it is
// missing, cannot be loaded or was built for another version of this program; every media
// entry then answers its own failure value (an error, false or empty facts).
std::expected<void, std::string> load_media_module();

}  // namespace kz::platform
