// The "opener" plugin: hands files, folders and links to the desktop's own applications.
//
// Paths must lie, once resolved (links followed, ".." applied), under the home folder, a
// removable-media mount root (/media/$USER, /run/media/$USER) or one of the person's volumes
// (a second disk under /mnt, a share: whatever the application lists as a volume, asked afresh
// at every call); a path on another mount of the system's own disk is judged where the system's
// own mount of it shows it (/mnt/x/etc/shadow as /etc/shadow). A path an item of the open library
// names is the library's to answer for, wherever it lies: it opens (and is shown in its folder)
// only when the library's one road to an item's file opens that item's file there, else the
// answer is the library's: "item file not on this computer: <path>: <why>" when nothing of the
// item is there (its disk unplugged, its file gone), "item file refused: <path>: <why>" when what
// is there is refused (a link, another disk at its place).
// Paths are given as JSON strings or arrays of bytes, as in the fs plugin. URLs must be http, https, mailto or tel (opened with the
// desktop's default application for the scheme) or smb or nfs with a host (handed to the file
// manager to connect to the share). Applications are started by GIO from their desktop entries,
// or by xdg-open when GIO knows none; always from an argument vector, never through a shell.
//
// Commands (arguments -> answer):
//   open_path          {path}                  -> null; the default application for the file or
//                                                 folder opens it
//   open_url           {url}                   -> null
//   reveal_item_in_dir {path} | {paths: [...]} -> null; the file manager shows the items
//                                                 (org.freedesktop.FileManager1 ShowItems); when
//                                                 no file manager answers, the first item's
//                                                 folder is opened instead
// "with" (a named application) is refused: only the desktop's defaults open things.
//
// The desktop may be slow to answer (a file manager that starts first, a share that does not
// answer): each command's work, the path's resolution included, runs on a thread of its own and
// answers when it has finished, so the window's other calls never wait for the desktop, nor does
// the opener wait for them (its commands start as they arrive). At most
// `OpenerOptions::max_launches` run at once; a call beyond them is refused at once with
// "the desktop is still busy with <n> earlier requests to open something".
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "desktop-shell/acl.hpp"
#include "desktop-shell/plugins.hpp"

namespace kz::shell {

// Opens a web link (http, https, mailto, tel) in the desktop's default application for its
// scheme: where the window sends the links a person clicks (ShellOptions::open_external).
std::expected<void, std::string> open_web_link(const std::string& url);

struct OpenerOptions {
  // Removable-media mount roots: the folders themselves and all below them.
  std::vector<std::string> removable_roots;
  // The mount points of the person's volumes (never the system volume), asked at every call:
  // volumes come and go while the window is open. None when not set.
  std::function<std::vector<std::string>()> volumes;
  // Where the system itself reaches a path (see `PathScope::resolve`); by default read from this
  // process's mount table at every call, so that a mount of the system's disk elsewhere (a bind
  // of "/" at /mnt/x, of /home at /srv/nfs4/home) opens only what the same folders of the
  // system's own mount would.
  SystemPathView system_view;
  // What the open library says of a file an item names (see above). None: the context's.
  NamedFileCheck named_files;
  // How long the file manager may take to show items before their folder is opened instead.
  std::chrono::milliseconds file_manager_wait{10000};
  // Commands at work at once.
  size_t max_launches = 8;
  // Where the commands' work runs (the application's blocking pool, whose work the process's exit
  // waits for): the work asks the library whether an item names a file, so it must never be left
  // running on a thread of its own while the process exits. None: a thread of its own per command
  // (a shell without a library).
  std::function<void(std::function<void()>)> spawn;
};

// The removable-media roots default to those of the environment (see fs-support's volume roots).
Plugin opener_plugin(const PluginContext& ctx);
Plugin opener_plugin(const PluginContext& ctx, std::vector<std::string> removable_roots);
Plugin opener_plugin(const PluginContext& ctx, OpenerOptions options);

}  // namespace kz::shell
