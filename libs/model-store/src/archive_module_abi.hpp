// The boundary between kz_model_store and the archive module (lib/kelmozib/libkelmozib-archive.so),
// which holds everything built on libarchive. The module is loaded with the first archive a
// model install unpacks, so a process that never unpacks one starts without mapping libarchive
// and the compression, ACL and XML libraries it links. The module only reads: the host checks
// every entry's name and kind and writes the files through its write gate. Both sides come
// from one build: the table passes C++ types, and its version is checked when it is opened.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace kz::model_store::archive_module {

inline constexpr int kAbiVersion = 1;
inline constexpr const char* kFileName = "libkelmozib-archive.so";
inline constexpr const char* kEntrySymbol = "kz_archive_module_open";

enum class EntryKind { File, Directory, Link, Other };

struct Entry {
  std::string path;  // as written in the archive
  EntryKind kind = EntryKind::Other;
};

enum class Next { Entry, End, Failed };

struct Api {
  int abi_version = 0;
  // A reader of the tar archive at `path` behind gzip (`gzip`) or bzip2 compression; null with
  // `error` set when it cannot be opened.
  void* (*open)(const std::filesystem::path& path, bool gzip, std::string& error);
  void (*close)(void* reader);
  // The next entry's header; on Failed, `error` says why.
  Next (*next)(void* reader, Entry& entry, std::string& error);
  // Up to `size` bytes of the current entry's data: 0 at its end, -1 on a failure (`error`).
  ssize_t (*read)(void* reader, char* buffer, size_t size, std::string& error);
};

using EntryFunction = const Api* (*)(int abi_version);

// Host side. lib/kelmozib/libkelmozib-archive.so beside the program's bin/ folder.
std::filesystem::path module_path();
// The module of this process, loaded on the first call and kept; one WARN line when it cannot be.
const std::expected<const Api*, std::string>& api();

}  // namespace kz::model_store::archive_module
