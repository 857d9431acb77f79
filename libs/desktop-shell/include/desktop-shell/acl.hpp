// Which plugin commands the page of a window may call.
//
// The page reaches plugins as "plugin:<plugin>|<command>"; every other name is one of the
// application's own IPC commands and is always allowed. A plugin command outside the
// window's permission table is refused with "Command <name> not allowed by ACL".
//
// The scopes of the fs and opener plugins are checked here too, by the core, on every call:
// a path is resolved first (links followed, ".." applied) and allowed only when what it
// resolves to lies at or below one of the scope's folders.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kz::shell {

struct PluginCommand {
  std::string_view plugin;
  std::string_view command;
};

// Splits "plugin:<plugin>|<command>"; none for an application command.
std::optional<PluginCommand> parse_plugin_command(std::string_view name);

// The main window's permission table.
bool main_window_allows(std::string_view plugin, std::string_view command);

// "Command <name> not allowed by ACL".
std::string acl_refusal(std::string_view name);

// Where the system itself reaches a resolved path: the same path, or, for a path on another
// mount of one of the system's disks (a bind of "/" at /mnt/x), the file's path through the
// system's own mount of that disk (/mnt/x/etc/shadow -> /etc/shadow); none when the system
// reaches it through none of its own mounts.
using SystemPathView = std::function<std::optional<std::filesystem::path>(const std::filesystem::path& resolved)>;

// The view every path scope of the window uses by default: where the system reaches a path, read
// from this process's mount table at every call, with the volume roots in force and `home` (when
// not empty) as the home folder.
SystemPathView mount_table_system_view(const std::filesystem::path& home);

// What the library that is open says of a file, asked with the spellings of that one file:
// resolved (links followed, ".." applied; first), as it was asked for and where the system
// reaches it. Installed by the application, which alone knows the library: an item names the
// file, and its copy opens through the library's one road to an item's file (beneath the place
// the person chose, no link, no other mount) as that very file (`Opens`); or the one road does
// not open it: nothing is there (`Missing`: an unplugged disk, a removed file) or it is refused
// (`Refused`: a link, a mount, another disk at the place), `reason` saying why. Unset, no item
// names any file.
struct NamedFileVerdict {
  enum class Kind : uint8_t { NotNamed, Opens, Missing, Refused };
  Kind kind = Kind::NotNamed;
  std::string reason;
};
using NamedFileCheck = std::function<NamedFileVerdict(const std::vector<std::filesystem::path>& spellings)>;

// Folders a plugin may reach, hidden entries included.
class PathScope {
 public:
  // Empty roots are left out, and so is one that resolves to the file system's root "/"; each
  // root is resolved as far as it exists. `real_roots` are
  // already real paths (a mount table's mount points): taken as they stand, never examined, so
  // a share that no longer answers cannot hold up a check of a path elsewhere. A real root that
  // is relative or the file system's root "/" is left out.
  explicit PathScope(const std::vector<std::filesystem::path>& roots,
                     const std::vector<std::filesystem::path>& real_roots = {});

  // The resolved form of the absolute path `requested` when it lies in the scope; else an
  // error naming the path: "forbidden path: <path> (resolves to <where>) is outside the
  // allowed folders", or why it could not be resolved. With a view (`set_system_view`) the
  // path as the system reaches it must lie in the scope: a folder of the system's disk is
  // judged alike through whichever mount it is asked for. A path an item of the open library
  // names (see `set_named_files`) is the library's to answer for: it resolves only when the
  // library's one road opens that item's file, else "item file not on this computer: <path>:
  // <why>" or "item file refused: <path>: <why>".
  std::expected<std::filesystem::path, std::string> resolve(const std::filesystem::path& requested) const;
  void set_system_view(SystemPathView view) { view_ = std::move(view); }
  // With `check`, a file an item of the open library names is in the scope too, wherever it
  // lies, unless the system reaches it inside one of its own folders (/etc, /proc, /root, ...)
  // or another user's home (`fs_support::system_folder_of`, with `home` as the person's home
  // folder when not empty).
  void set_named_files(NamedFileCheck check, std::filesystem::path home = {});
  // True when the already resolved `path` is a root or below one.
  bool contains(const std::filesystem::path& resolved) const;
  // True when the already resolved `path`, as the system reaches it (see `set_system_view`),
  // is a root or below one, or is a file an item names (see `set_named_files`; `requested` is the
  // path as asked for, one more spelling of it): what `resolve` asks of every path.
  bool admits(const std::filesystem::path& resolved, const std::filesystem::path& requested = {}) const;
  // What the library says of the absolute path `requested` (see `set_named_files`): asked with it
  // as written (a link there too: a file an item names that was swapped for a link is still the
  // item's), resolved and where the system reaches it. NotNamed without a check.
  NamedFileVerdict named_verdict(const std::filesystem::path& requested) const;
  // True when the already resolved `path`, as the system reaches it, is a root or below one.
  bool within_roots(const std::filesystem::path& resolved) const;
  const std::vector<std::filesystem::path>& roots() const { return roots_; }

 private:
  std::vector<std::filesystem::path> roots_;
  SystemPathView view_;
  NamedFileCheck named_;
  std::filesystem::path home_;
};

// The page's fs scope: the application's own folders and the user's home folder. With
// `system_view`, a folder of the system's disk shown inside them by another mount of that disk
// (a bind of "/" or of /etc in the home) is judged where the system reaches it.
PathScope main_window_fs_scope(const std::vector<std::filesystem::path>& app_dirs, const std::filesystem::path& home,
                               SystemPathView system_view = {});
// The opener's path scope: the home folder, the removable-media mount roots and the mount
// points of the person's volumes (`volume_mounts`, as the mount table names them). The system
// volume "/" is never one of them, so the system's folders (/etc, /proc, ...) stay outside; with
// `system_view`, also when they are reached through another mount of the system's disk.
PathScope main_window_opener_scope(const std::filesystem::path& home, const std::vector<std::string>& removable_roots,
                                   const std::vector<std::string>& volume_mounts = {},
                                   SystemPathView system_view = {});

// How the opener hands on a URL it may open.
enum class UrlRoute {
  DefaultHandler,  // http, https, mailto, tel: the desktop's default application for the scheme
  FileManager,     // smb, nfs: the file manager, to connect to the share
};
// The route of `url`; an error naming the URL for any other scheme or a malformed one.
std::expected<UrlRoute, std::string> main_window_opener_url(std::string_view url);

}  // namespace kz::shell
