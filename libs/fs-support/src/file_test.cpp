/*
 * Checks that read_file_to_string returns a file's bytes unchanged, and that its error code tells
 * a missing file from a folder.
 */
#include "fs-support/file.hpp"

#include <gtest/gtest.h>

#include "fs-support-testing/files.hpp"
#include "test-support/env.hpp"

namespace kz::fs_support {
namespace {

using kz::testing::TempDir;

TEST(FileTest, ReadFileToString) {
  TempDir tmp;
  // The count of 5 keeps the zero byte in the data; without it the string would end after "a".
  const std::string bytes("a\0b\xff\n", 5);
  testing::write_plain_file(tmp / "f", bytes);
  EXPECT_EQ(read_file_to_string(tmp / "f"), bytes);
  testing::write_plain_file(tmp / "empty", "");
  EXPECT_EQ(read_file_to_string(tmp / "empty"), "");
  std::string big(300000, 'x');
  testing::write_plain_file(tmp / "big", big);
  EXPECT_EQ(read_file_to_string(tmp / "big")->size(), big.size());

  auto missing = read_file_to_string(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  auto folder = read_file_to_string(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace kz::fs_support
