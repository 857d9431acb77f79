#include "platform/vips_support.hpp"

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
    return true;
  }();
  return ready;
}

}  // namespace kz::platform
