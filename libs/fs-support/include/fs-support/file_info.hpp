// File checksums, identity and format codes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "fs-support/file.hpp"

namespace kz::fs_support {

// SHA-256 of the file as 64 lower-case hex digits; read in chunks of at most 256 KiB, each
// chunk's length added to `counter` (relaxed) so another thread can show progress. Absent
// when the file cannot be opened or a read fails.
std::optional<std::string> sha256_file_with_progress(const std::filesystem::path& path,
                                                     std::atomic<uint64_t>& counter);
std::optional<std::string> sha256_file(const std::filesystem::path& path);
// As sha256_file, asking `stopped` before every chunk read: absent once it answers true, so a
// large file is left within one chunk of a stop.
std::optional<std::string> sha256_file(const std::filesystem::path& path, const std::function<bool()>& stopped);

struct FileIdentity {
  std::optional<int64_t> device;
  std::optional<int64_t> inode;
  std::string path;  // invalid UTF-8 replaced by U+FFFD
};
// Status following symbolic links; device and inode absent when it cannot be read.
FileIdentity file_device_inode(const std::filesystem::path& path);

// Format code of a file; 0 is unknown. Also the format code recorded for encrypted files.
using MimeCode = uint8_t;
namespace mime_code {
inline constexpr MimeCode kUnknown = 0;
inline constexpr MimeCode kPng = 1;
inline constexpr MimeCode kJpeg = 2;
inline constexpr MimeCode kGif = 3;
inline constexpr MimeCode kPdf = 4;
inline constexpr MimeCode kZip = 5;
inline constexpr MimeCode kRar = 6;
inline constexpr MimeCode kMp3 = 7;
inline constexpr MimeCode kWindowsExe = 8;
inline constexpr MimeCode kElf = 9;
inline constexpr MimeCode kWebp = 10;
inline constexpr MimeCode kBmp = 11;
inline constexpr MimeCode kMp4Video = 12;
inline constexpr MimeCode kMp4Audio = 13;
inline constexpr MimeCode kFlac = 14;
inline constexpr MimeCode kQuickTime = 15;
inline constexpr MimeCode kHeic = 16;
}  // namespace mime_code

// Classifies the first bytes of a file (at most 16 are looked at).
MimeCode classify_format_bytes(std::span<const uint8_t> head);
// One read of up to 16 bytes from the file, classified; open and read errors are returned.
IoResult<MimeCode> sniff_format_code(const std::filesystem::path& path);
// By the file name's extensions, the last known one winning ("clip.MP4.part" -> 12).
MimeCode format_code_from_extension(const std::filesystem::path& path);

}  // namespace kz::fs_support
