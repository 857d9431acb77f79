// Modules of ours that the program loads on first use from the private library folder
// (lib/kelmozib beside the bin/ folder of the running executable), so that a command which
// never needs their libraries starts without mapping them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kz::platform::detail {

// lib/kelmozib/<file_name> beside the bin/ folder of the running executable (never a search
// path); empty when the executable's own path is unknown.
std::filesystem::path private_module_path(std::string_view file_name);

// A loaded module: its handle and the address of its entry symbol.
struct OpenedModule {
  void* handle = nullptr;
  void* entry = nullptr;
};

// Loads `file` (an absolute path) and finds `entry_symbol` in it. Error texts name `what`
// ("the media module") and the file. The caller closes the handle when the entry refuses.
std::expected<OpenedModule, std::string> open_private_module(const std::filesystem::path& file,
                                                             const char* entry_symbol, std::string_view what);
void close_private_module(const OpenedModule& module);

}  // namespace kz::platform::detail
