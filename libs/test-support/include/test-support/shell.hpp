#pragma once
// Running a shell line from a test and reading what it printed.

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace kz::test_support {

// What `cmd` writes to its standard output, without trailing newlines ("" when it cannot start).
inline std::string shell_output(const std::string& cmd) {
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 256> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A path as one single-quoted shell word (test paths hold no quote).
inline std::string shell_quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace kz::test_support
