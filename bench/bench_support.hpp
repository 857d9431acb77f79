// Helpers the catalogue benchmarks share: stopping on a database error while a fixture is
// built, and the `--items=N` flag that sizes a fixture.
#pragma once

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sqlite/sqlite.hpp"

namespace kz::bench {

// The value of `r`, or the error printed and the process ended: a benchmark whose fixture could
// not be built measures nothing.
template <class T>
T must(sqlite::Result<T> r, const char* what) {
  if (!r) {
    std::cerr << what << ": " << r.error().message << "\n";
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Takes `--items=N` out of the command line into `items`; the other arguments are left for the
// benchmark library, program name first.
inline std::vector<char*> take_items_flag(int argc, char** argv, size_t& items) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--items=")) {
      items = std::stoul(std::string(a.substr(8)));
    } else {
      rest.push_back(argv[i]);
    }
  }
  return rest;
}

}  // namespace kz::bench
