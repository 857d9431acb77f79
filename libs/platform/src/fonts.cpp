#include "platform/fonts.hpp"

#include "desktop_module_abi.hpp"

namespace kz::platform {

// Fontconfig lives in the desktop module; without the module the list is empty (the loader
// has logged why).
std::vector<FontFace> list_font_faces() {
  auto module = desktop_module::api();
  return module ? (*module)->list_font_faces() : std::vector<FontFace>{};
}

}  // namespace kz::platform
