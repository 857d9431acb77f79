// The size a clip's picture is shown at, before any turn of its display matrix: the stored size
// with the stream's pixel aspect applied to the width. The covers, the preview strip and the
// catalogue's listed size all take it from here, so they cannot disagree by a pixel.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>

extern "C" {
#include <libavformat/avformat.h>
}

namespace kz::platform::media_module {

struct ShownSize {
  int width = 0;
  int height = 0;
};

// `width` × `height` stored pixels of aspect `pixel_aspect` (unknown, not positive or 1:1:
// square pixels) as shown, scaled down to fit a square box of `max_dim` when max_dim > 0
// (never enlarged). Each side is rounded to the nearest pixel and is at least one. An aspect
// that would widen the picture past what an int holds is taken for damage: the pixels are
// shown square.
inline ShownSize shown_picture_size(int width, int height, AVRational pixel_aspect, int max_dim = 0) {
  double w = width;
  const double h = height;
  if (pixel_aspect.num > 0 && pixel_aspect.den > 0 && pixel_aspect.num != pixel_aspect.den) {
    const double widened = w * pixel_aspect.num / pixel_aspect.den;
    if (std::isfinite(widened) && widened <= static_cast<double>(INT_MAX)) w = widened;
  }
  double scale = 1.0;
  if (max_dim > 0) {
    const double longest = std::max(w, h);
    if (longest > max_dim) scale = max_dim / longest;
  }
  return {std::max(1, static_cast<int>(std::lround(w * scale))), std::max(1, static_cast<int>(std::lround(h * scale)))};
}

// The pixel aspect of a video stream as the container and the codec parameters give it (no
// frame consulted, so the probe and the frame roads read the same value).
inline AVRational stream_pixel_aspect(AVFormatContext* ctx, AVStream* stream) {
  return av_guess_sample_aspect_ratio(ctx, stream, nullptr);
}

}  // namespace kz::platform::media_module
