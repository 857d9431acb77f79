// The "dialog" plugin: the desktop's file choosers (GtkFileChooserNative, which goes through the
// desktop portal when one runs) and a modal message box over the main window. Each command
// answers once the user has chosen; a cancelled or closed dialog answers null (message: false).
//
// Commands (arguments -> answer); paths as in the fs plugin (strings, or arrays of bytes for
// names that are not valid UTF-8):
//   message {message, title?, kind?: "info" | "warning" | "error",
//            buttons?: "ok" | "okCancel" | "yesNo", okLabel?, cancelLabel?}
//           -> true when OK (Yes) was chosen, else false
//   open    {title?, directory?: false, multiple?: false,
//            filters?: [{name, extensions: ["mp4", ...]}], defaultPath?}
//           -> the chosen path; with multiple, a list of paths; null when cancelled.
//              defaultPath names the starting folder (or a file to preselect).
//   save    {title?, filters?, defaultPath?}
//           -> the chosen path or null; defaultPath names the starting folder, or a file whose
//              folder is the start and whose name is proposed. Replacing a file is confirmed.
// Extensions match without regard to case.
#pragma once

#include "desktop-shell/plugins.hpp"

namespace kz::shell {

Plugin dialog_plugin(const PluginContext& ctx);

}  // namespace kz::shell
