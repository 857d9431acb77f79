/*
 * Compares list_font_faces() with the output of the fc-list command. Both are folded into a map
 * from family to "has a monospaced face", and the maps must be equal.
 */
#include "platform/fonts.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace kz::platform {
namespace {

// fc-list's view of the same fonts: family -> whether any face of it has fixed spacing.
std::map<std::string, bool> fc_list_families() {
  std::map<std::string, bool> families;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen("fc-list --format '%{family[0]}\\t%{spacing:-0}\\n' 2>/dev/null", "r"),
                                             ::pclose);
  if (!pipe) return families;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const auto tab = text.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    // 90 is FC_DUAL, the limit list_font_faces() applies too. The format prints 0 for a missing
    // spacing, so there is a number to parse.
    const bool mono = std::stoi(text.substr(tab + 1)) >= 90;
    // A new family starts as false, so the order of its faces does not matter.
    families[text.substr(0, tab)] |= mono;
  }
  return families;
}

TEST(Fonts, ListsWhatFontconfigHas) {
  const auto expected = fc_list_families();
  if (expected.empty()) GTEST_SKIP() << "fc-list lists no fonts on this machine";
  std::map<std::string, bool> got;
  for (const FontFace& face : list_font_faces()) {
    EXPECT_FALSE(face.family.empty());
    got[face.family] |= face.monospaced;
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace kz::platform
