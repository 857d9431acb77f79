// The shell's file scheme: "asset://localhost/<absolute path, percent-encoded>" serves a file
// that lies under one of the allowed roots (the user's home, hidden folders included, and the
// application's own folders) to the page's <img>, <video> and <audio> elements, with byte
// ranges so that media can seek. Anything outside the roots, after links are resolved, is
// refused, and so is what another mount of the system's disk inside a root shows of the
// system's folders (a bind of "/" or of /etc in the home): a path is judged where the system
// reaches it, by the same rule as the fs plugin's and the opener's scopes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-shell/acl.hpp"
#include "desktop-shell/shell.hpp"

namespace kz::shell {

inline constexpr const char* kFileScheme = "asset";

struct FileSchemeOptions {
  std::vector<std::filesystem::path> roots;
  // Where the system reaches a path (see `PathScope::resolve`); none: this process's mount table
  // at every request (`mount_table_system_view` with the volume roots' home folder).
  SystemPathView system_view;
  // Whether an item of the open library names a file: such a file is served wherever it lies
  // outside the system's own folders (see `PathScope::set_named_files`). None: no item does.
  NamedFileCheck named_files;
  // At most this many bytes per answer; a larger file is answered in ranges (206).
  std::uint64_t max_chunk = 8u << 20;
};

// The path of a scheme URI, percent-decoded ("asset://localhost/home/a%20b.jpg?v=2" gives
// "/home/a b.jpg"); none when the encoding is broken or decodes to a NUL.
std::optional<std::string> file_uri_path(std::string_view uri);

// The MIME type by extension, media types included.
std::string_view file_mime_type(std::string_view path);

// Answers one request. Statuses: 200 or 206 with the bytes; 400 a malformed URI; 403 outside
// the roots or not a regular file; 404 missing; 416 a range past the end.
SchemeResponse serve_file(const FileSchemeOptions& options, std::string_view uri,
                          const std::optional<std::string>& range_header);

// A scheme handler for ShellOptions::schemes. The file is read by `run_off_main` (a worker
// pool of the application); without one, on a thread of its own.
SchemeHandler file_scheme_handler(FileSchemeOptions options,
                                  std::function<void(std::function<void()>)> run_off_main = {});

}  // namespace kz::shell
