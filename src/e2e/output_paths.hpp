// Where the vault commands may write the files the user asks for (keyring copies, recovery
// packages, recovery data and key files): never over a file of the application's own data
// folder, and never one recovery file over the other.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kz::e2e {

inline constexpr std::string_view kOutsideDataFolder = "choose a file outside the application's data folder";

// The refusal text when `output` lies in `data_dir` (after resolving ".." and links) or is
// another name of a file there (a hard link of keyring.bin above all); none when it may be
// written.
std::optional<std::string> refuse_app_data_output(const std::filesystem::path& data_dir,
                                                  const std::filesystem::path& output);

// True when the two texts name one file: the same resolved path, or (both existing) the same
// device and inode.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kz::e2e
