// File and process helpers for tests (temporary folders: test-support/env.hpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kz::fs_support::testing {

// Whole file as bytes ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Writes a file directly (not through the gate), creating nothing else.
void write_plain_file(const std::filesystem::path& path, std::string_view data);
// Runs a shell command and answers its standard output; exit status in `status` when given.
std::string run_command(const std::string& command, int* status = nullptr);
// A shell command's exit status and its standard output and error together.
struct CommandRun {
  int status = -1;
  std::string out;
};
CommandRun run_command_with_errors(const std::string& command);
// The standard output of a shell command without its trailing blanks and line ends.
std::string command_output(const std::string& command);
// Whether a program of that name is on the PATH.
bool have_tool(const char* name);
// The path as one single-quoted shell word.
std::string shell_quote(const std::filesystem::path& path);

}  // namespace kz::fs_support::testing
