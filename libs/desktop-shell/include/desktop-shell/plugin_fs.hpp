// The "fs" plugin: reads and folder creation for the page, confined to the application's own
// folders (data, cache, logs) and the user's home folder, hidden entries included; files an item
// of the open library names are read wherever they lie outside the system's own folders.
//
// Every path is absolute. It is resolved first (links followed, ".." applied); a path that
// resolves outside the scope is refused with "forbidden path: <path> ... is outside the allowed
// folders". Files are opened without following a final link and checked again once open, so a
// link swapped in after the check is refused too. Paths are JSON strings, or arrays of bytes
// for names that are not valid UTF-8 (the same form answers use); bytes are answered as Base64.
//
// Commands (arguments -> answer):
//   exists     {path}                          -> true | false
//   mkdir      {path, recursive?: false}       -> null; without recursive the parent must exist
//                                                 and the folder must not
//   read       {path, offset?: 0, length}      -> Base64 of up to `length` bytes from `offset`
//   read_dir   {path}                          -> [{name, isDirectory, isFile, isSymlink}] by name
//   read_file  {path}                          -> Base64 of the whole file
//   read_text_file {path}                      -> the file as text (invalid UTF-8 shown as U+FFFD)
//   read_text_file_lines {path}                -> {rid}: a line reader held as a resource
//   read_text_file_lines_next {rid}            -> {line: text | null, done: bool}; the reader is
//                                                 dropped once done
//   stat       {path}                          -> {isFile, isDirectory, isSymlink, size, mtime,
//                                                 atime, ctime (ms since the epoch), mode, uid,
//                                                 gid, ino, dev, nlink, readonly}
// Whole-file reads and `length` are bounded by FsLimits::max_read; a line by max_line.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "desktop-shell/acl.hpp"
#include "desktop-shell/plugins.hpp"

namespace kz::shell {

struct FsLimits {
  uint64_t max_read = 64ull << 20;
  uint64_t max_line = 1ull << 20;
  size_t max_dir_entries = 100000;
};

// The scope of the context: its data, cache and log folders and its home folder, each path judged
// where the system reaches it (`mount_table_system_view`): a bind of "/" in the home shows no
// system folder through it. The files an item of the open library names are read wherever they
// lie outside the system's own folders (`PluginContext::named_files`).
PathScope fs_scope(const PluginContext& ctx);
// The same folders without the named files: where `mkdir` may make a folder.
PathScope fs_write_scope(const PluginContext& ctx);

Plugin fs_plugin(const PluginContext& ctx, FsLimits limits = {});

// The whole regular file `path` within `scope` (at most `max_bytes`), checked as above.
std::expected<std::string, std::string> read_scoped_file(const PathScope& scope, const std::filesystem::path& path,
                                                         uint64_t max_bytes);

}  // namespace kz::shell
