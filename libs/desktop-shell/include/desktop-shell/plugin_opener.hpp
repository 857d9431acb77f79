// The "opener" plugin: hands files, folders and links to the desktop's own applications.
//
// Paths must lie, once resolved (links followed, ".." applied), under the home folder or a
// removable-media mount root (/media/$USER, /run/media/$USER); they are given as JSON strings or
// arrays of bytes, as in the fs plugin. URLs must be http, https, mailto or tel (opened with the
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
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "desktop-shell/plugins.hpp"

namespace kz::shell {

// Opens a web link (http, https, mailto, tel) in the desktop's default application for its
// scheme: where the window sends the links a person clicks (ShellOptions::open_external).
std::expected<void, std::string> open_web_link(const std::string& url);

// The removable-media roots default to those of the environment (see fs-support's volume roots).
Plugin opener_plugin(const PluginContext& ctx);
Plugin opener_plugin(const PluginContext& ctx, std::vector<std::string> removable_roots);

}  // namespace kz::shell
