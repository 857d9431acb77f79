// The "global-shortcut" plugin: accelerators that reach the application whatever window has
// the focus, through the same layer as the vault's panic shortcut (keybinder on X11; on
// Wayland, or without a display, every registration fails with that layer's message).
// Accelerators use GTK's syntax ("<Control><Shift>k").
//
// Commands (arguments are a JSON object):
//   register        {"shortcut": "<accel>"} or {"shortcuts": ["<accel>", ...]} -> null. All or
//                   nothing: when one cannot be registered, none of the call's are kept. Each
//                   press is sent to the page as the event "global-shortcut://pressed" with
//                   {"shortcut": "<accel>", "state": "Pressed"}.
//   unregister      {"shortcut"} or {"shortcuts"} -> null; an accelerator this plugin did not
//                   register (the panic shortcut, for one) is refused.
//   unregister_all  {} -> null; every accelerator registered through this plugin.
//   is_registered   {"shortcut": "<accel>"} -> true when registered through this plugin.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "desktop-shell/shell.hpp"

namespace kz::platform {
class GlobalShortcuts;
}

namespace kz::shell {

Plugin global_shortcut_plugin(std::shared_ptr<platform::GlobalShortcuts> shortcuts,
                              std::function<void(std::string_view, std::string_view)> emit);

}  // namespace kz::shell
