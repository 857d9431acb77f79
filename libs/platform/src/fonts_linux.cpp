/*
 * Lists the fonts Fontconfig knows as pairs of family name and monospaced flag, one for each
 * listed pattern that has a family. Each call loads its own configuration and destroys it last,
 * after the sets and the pattern.
 */
#include <fontconfig/fontconfig.h>

#include "desktop_module_abi.hpp"

namespace kz::platform::desktop_module {

std::vector<FontFace> list_font_faces() {
  std::vector<FontFace> faces;
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return faces;
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_SPACING, nullptr);
  FcFontSet* set = (pattern && objects) ? FcFontList(config, pattern, objects) : nullptr;
  if (set != nullptr) {
    faces.reserve(static_cast<std::size_t>(set->nfont));
    for (int i = 0; i < set->nfont; ++i) {
      FcChar8* family = nullptr;
      if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) != FcResultMatch || family == nullptr) continue;
      // A pattern without a spacing value counts as proportional. Dual, mono and charcell spacing
      // (90, 100 and 110) count as monospaced.
      int spacing = FC_PROPORTIONAL;
      if (FcPatternGetInteger(set->fonts[i], FC_SPACING, 0, &spacing) != FcResultMatch) spacing = FC_PROPORTIONAL;
      faces.push_back({reinterpret_cast<const char*>(family), spacing >= FC_DUAL});
    }
    FcFontSetDestroy(set);
  }
  if (objects) FcObjectSetDestroy(objects);
  if (pattern) FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  return faces;
}

}  // namespace kz::platform::desktop_module
