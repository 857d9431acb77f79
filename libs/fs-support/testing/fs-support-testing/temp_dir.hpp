// A unique temporary folder per test, removed with its contents when the object dies.
#pragma once

#include <filesystem>
#include <string>

namespace kz::fs_support::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Whole file as bytes ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Writes a file directly (not through the gate), creating nothing else.
void write_plain_file(const std::filesystem::path& path, std::string_view data);
// Runs a shell command and answers its standard output; exit status in `status` when given.
std::string run_command(const std::string& command, int* status = nullptr);

}  // namespace kz::fs_support::testing
