/*
 * Checks where the archive module lies and that it is loaded lazily, by searching the process's
 * own memory mappings before and after a real extraction. The mappings belong to the whole
 * process, so what ran earlier in it decides whether the "before" half can be checked.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "archive_module_abi.hpp"
#include "fs-support-testing/files.hpp"
#include "model-store/install.hpp"
#include "test-support/env.hpp"
#include "test-support/private_modules.hpp"

namespace kz::model_store {
namespace {

namespace fs = std::filesystem;

using kz::testing::mapped_files;

TEST(ArchiveModule, LivesInThePrivateLibraryFolderBesideTheProgram) {
  kz::testing::expect_in_private_library_folder(archive_module::module_path(), "libkelmozib-archive.so");
}

// This test program links no archive library: the first archive unpacked brings the module
// and libarchive, and is read through them.
TEST(ArchiveModule, TheFirstArchiveLoadsTheModuleAndLibarchive) {
  const std::string module_name = archive_module::module_path().string();
  // The module stays loaded once opened, so a repeated run in one process finds it mapped already;
  // the check for an absent libarchive then proves nothing and is skipped.
  const bool loaded_before = mapped_files().find(module_name) != std::string::npos;
  if (!loaded_before) {
    EXPECT_EQ(mapped_files().find("libarchive"), std::string::npos) << "libarchive without the module";
  }
  kz::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "in" / "pack");
  std::ofstream(tmp.path() / "in" / "pack" / "model.bin") << "weights";
  // With -C the entry names start at "pack/" instead of carrying the temporary folder's path, and
  // -z matches the gzip flag passed to extract_archive.
  const std::string command = "tar -C '" + (tmp.path() / "in").string() + "' -czf '" +
                              (tmp.path() / "a.tar.gz").string() + "' pack";
  ASSERT_EQ(std::system(command.c_str()), 0);
  fs::create_directories(tmp.path() / "out");
  auto r = extract_archive(tmp.path() / "a.tar.gz", true, tmp.path() / "out", 1 << 20);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(fs_support::testing::read_file(tmp.path() / "out" / "pack" / "model.bin"), "weights");
  const std::string after = mapped_files();
  EXPECT_NE(after.find(module_name), std::string::npos);
  EXPECT_NE(after.find("libarchive"), std::string::npos);
}

}  // namespace
}  // namespace kz::model_store
