#include "vips_support.hpp"

#include <vips/vips.h>

namespace kz::platform {

bool ensure_vips() {
  static const bool ready = [] {
    if (VIPS_INIT("kelmozib") != 0) {
      vips_error_clear();
      return false;
    }
    vips_cache_set_max(0);
    vips_cache_set_max_files(0);
    vips_cache_set_max_mem(0);
    // One decode thread per image. With several tile threads libvips can lose a decode error
    // raised in one tile (a truncated JPEG then saves with grey bands and reports success);
    // throughput comes from running several images at once, not from splitting one.
    vips_concurrency_set(1);
    return true;
  }();
  return ready;
}

}  // namespace kz::platform
