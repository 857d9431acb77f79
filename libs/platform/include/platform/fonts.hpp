// The fonts installed on the system (fontconfig on Linux).
#pragma once

#include <string>
#include <vector>

namespace kz::platform {

struct FontFace {
  std::string family;       // the face's first family name
  bool monospaced = false;  // fixed advance width (mono, char-cell or dual-width spacing)
};

// Every installed face, in the order the font system lists them; faces without a family name are
// left out. Empty when the font system cannot be initialised.
std::vector<FontFace> list_font_faces();

}  // namespace kz::platform
