// The "image" plugin: pictures held as resources by id (drop one with "resources|close"). Pixels
// are RGBA, 8 bits a channel, row after row without padding; bytes travel as Base64 (an array
// of numbers 0..255 is accepted in arguments too).
//
// Commands (arguments -> answer):
//   new        {rgba, width, height} -> {rid, width, height}; rgba must hold width*height*4 bytes
//   from_bytes {bytes}               -> {rid, width, height}: a PNG, JPEG, GIF (first frame), BMP,
//                                       ICO, TIFF or WebP file decoded (what gdk-pixbuf reads here)
//   from_path  {path}                -> {rid, width, height}: the same from a file within the fs
//                                       plugin's scope
//   rgba       {rid}                 -> Base64 of the pixels
//   size       {rid}                 -> {width, height}
// Files are at most ImageLimits::max_encoded bytes; pictures at most max_side pixels a side and
// max_pixels pixels in all.
#pragma once

#include <cstdint>

#include "desktop-shell/plugins.hpp"

namespace kz::shell {

struct ImageLimits {
  uint64_t max_encoded = 64ull << 20;
  uint32_t max_side = 16384;
  uint64_t max_pixels = 64ull << 20;
};

Plugin image_plugin(const PluginContext& ctx, ImageLimits limits = {});

}  // namespace kz::shell
