// A folder the library holds under one spelling is the same folder under another: a link to it,
// a bind mount of it, the same share mounted twice. Where each folder the library holds lies on
// its disk, so that any spelling of a path can be told apart from the one the library holds it by.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fs-support/volume.hpp"

namespace kz::media_lib {

class HeldPlaces {
 public:
  // The places of the folders `held` (absolute paths): every folder of them that none of the
  // others holds is resolved (links followed, with a time limit per mount; one that does not
  // answer, or is not there, is left out) and placed on its disk by the mount table.
  static HeldPlaces read(const std::set<std::string>& held);

  // How the library spells the place `real_path` (links resolved) names: a folder it holds or a
  // path below one, by the deepest such folder; none when no folder it holds holds the place, or
  // when `spelling` already is one way the library spells it.
  std::optional<std::string> held_spelling(std::string_view spelling, std::string_view real_path) const;

  bool empty() const { return tops_.empty(); }

 private:
  struct Top {
    std::string spelling;
    fs_support::DiskPlace place;
  };
  std::vector<fs_support::MountEntry> table_;
  std::vector<Top> tops_;
};

}  // namespace kz::media_lib
