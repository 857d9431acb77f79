// TEMPORARY stand-in until fs-support lands; removed before merging.
#pragma once
#include <expected>
#include <filesystem>
#include <span>
#include <string>
namespace kz::fs_support {
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes);
}
