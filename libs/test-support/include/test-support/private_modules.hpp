// Helpers for the tests of the modules that live in the private library folder beside the
// program (<build>/lib/kelmozib) and are loaded on first use.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kz::testing {

// Every file this process has mapped, as /proc/self/maps lists them.
inline std::string mapped_files() {
  std::ifstream in("/proc/self/maps");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The path of the shared library that holds `symbol` (one this process has mapped anyway).
inline std::filesystem::path library_of(const void* symbol) {
  Dl_info info{};
  if (::dladdr(symbol, &info) == 0 || !info.dli_fname) return {};
  return std::filesystem::canonical(info.dli_fname);
}

// `file` is `name` in <folder of this program>/../lib/kelmozib.
inline void expect_in_private_library_folder(const std::filesystem::path& file, const char* name) {
  namespace fs = std::filesystem;
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.filename(), name);
  EXPECT_EQ(file.parent_path().filename(), "kelmozib");
  EXPECT_EQ(file.parent_path().parent_path().filename(), "lib");
  EXPECT_EQ(file.parent_path().parent_path().parent_path(),
            fs::read_symlink("/proc/self/exe").parent_path().parent_path());
  EXPECT_TRUE(fs::is_regular_file(file)) << file;
}

}  // namespace kz::testing
