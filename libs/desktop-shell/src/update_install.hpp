// Installing a verified update archive over the running installation (see
// desktop-shell/update_recovery.hpp for the folders, the journal and recovery).
//
// The archive is a gzip-compressed tar whose entries all lie under bin/ and lib/kelmozib/
// (regular files, folders, and symbolic links that stay inside those folders); it must hold
// bin/kelmozib. Anything else refuses the whole archive before the installation is touched.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kz::shell {

// Called before each step of the install with its name ("unpack", "journal", "swap-lib",
// "swap-bin", "commit", "done"): tests stop the process there.
using InstallStepHook = std::function<void(std::string_view step)>;

// Unpacks `archive` into the staging folder of `install_root` and swaps it in. On failure the
// installation is as it was.
std::expected<void, std::string> install_update_archive(const std::filesystem::path& install_root,
                                                        const std::filesystem::path& archive,
                                                        const InstallStepHook& hook = {});

// For the program that has started from an installation: removes what earlier installs left
// (the previous version's files, abandoned staging). Nothing while an install runs.
void remove_update_leftovers(const std::filesystem::path& install_root);

}  // namespace kz::shell
