// Opening a file beneath a folder: the path below the folder is followed without any link,
// without crossing into another mount and without leaving the folder (Linux `openat2` with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS; the same
// component by component where the kernel has no `openat2`).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "fs-support/file.hpp"

struct stat;

namespace kz::fs_support {

// Why a path did not open beneath its folder.
enum class BeneathRefusal : uint8_t {
  Missing,      // nothing is there (or a part of the way is not a folder)
  Link,         // a link is on the way, or is the file itself
  Mount,        // another mount is on the way: the path crosses into another file system
  NotPlain,     // the path below the folder is not plain names ("", ".", "..", a NUL, absolute)
  NotRegular,   // what is there is not a regular file (or, asked for a folder, not a folder)
  Unreadable,   // it is there but cannot be opened (access, descriptors, I/O)
};

struct BeneathError {
  BeneathRefusal refusal = BeneathRefusal::Missing;
  std::error_code code;  // the system's error behind it, when there is one
};

// The reason in words, for the journal: "a link is on the way to it", ...
std::string_view beneath_refusal_text(BeneathRefusal refusal);

template <class T>
using BeneathResult = std::expected<T, BeneathError>;

// True when `rel` is one or more plain names joined by "/" (no empty, "." or ".." part, no NUL,
// not absolute).
bool is_plain_relative_path(std::string_view rel);

// Opens the folder at the absolute `path` (O_PATH | O_DIRECTORY), following no link anywhere on
// the way from "/". Mounts are crossed as the path goes.
BeneathResult<File> open_folder_without_links(const std::filesystem::path& path);

// What to open beneath the folder.
enum class BeneathKind : uint8_t {
  ReadFile,  // a regular file, read-only (O_RDONLY | O_NOCTTY; a FIFO is never waited on)
  Folder,    // a folder, O_PATH | O_DIRECTORY
};

// Opens `rel` beneath the open folder `folder_fd` as `kind` asks: no link, no other mount, never
// above the folder. An empty `rel` opens the folder itself again (Folder only).
BeneathResult<File> open_beneath(int folder_fd, std::string_view rel, BeneathKind kind = BeneathKind::ReadFile);
// The same from the folder at the absolute `folder` (opened with `open_folder_without_links`).
BeneathResult<File> open_beneath(const std::filesystem::path& folder, std::string_view rel,
                                 BeneathKind kind = BeneathKind::ReadFile);

// Opens the folder `rel` beneath the open folder `folder_fd` as `open_beneath` does, making each
// folder missing on the way (mode 0777 before the umask) one name at a time, relative to the one
// before: no link is followed and no other mount crossed, whatever changes meanwhile. Each folder
// made is reported to the write observer as created at `shown_as` joined with its part of `rel`.
BeneathResult<File> make_folders_beneath(int folder_fd, std::string_view rel, const std::filesystem::path& shown_as);

// A file the application keeps below one of its own folders (its thumbnail cache): `path` opened
// beneath `folder` as above, the folder itself taken where it really lies (a link on the way to
// the application's own folder is the machine's set-up, not a row's doing). `path` must lie
// below `folder` by its components; else NotPlain.
BeneathResult<File> open_own_file(const std::filesystem::path& folder, const std::filesystem::path& path);

// The id of the mount the open descriptor `fd` lies on, as the first field of a mountinfo line
// names it (statx's mount id, else the descriptor's information file); 0 when neither says.
uint64_t mount_id_of(int fd);

// A number that changes whenever this process's mount table may have changed (a mount, an
// unmount, a move to another mount namespace): what was judged from the table at one value
// holds while it stays. Asked without reading the table (a poll of /proc/self/mountinfo).
uint64_t mount_table_generation();
// What the last call of `mount_table_generation` (in any thread) answered, asked without a system
// call: for what is worked out from the table only where a judgement has just asked for the
// generation or read the table (every read of the table asks for it first). 0 before any call.
uint64_t mount_table_generation_seen();

}  // namespace kz::fs_support
