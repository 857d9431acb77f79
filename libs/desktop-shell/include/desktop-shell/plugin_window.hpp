// The "window" and "webview" plugins: what the page may ask about its window and web view, and
// the few things it may do to them. The application has one window and one web view, both
// labelled "main"; a "label" argument, when given, must be "main".
//
// Sizes and positions are physical pixels (logical pixels times the scale factor):
//   Size {width, height}, Position {x, y},
//   Monitor {name: text | null, size: Size, position: Position,
//            workArea: {position: Position, size: Size}, scaleFactor}
//
// window commands (no arguments unless said) -> answer:
//   title -> text; scale_factor -> number; theme -> "light" | "dark"
//   inner_size, outer_size -> Size (the content; the window with its title bar)
//   inner_position, outer_position -> Position (on the screen)
//   is_focused, is_visible, is_maximized, is_minimized, is_fullscreen, is_resizable,
//   is_decorated, is_closable, is_maximizable, is_minimizable, is_always_on_top, is_enabled -> bool
//   current_monitor, primary_monitor -> Monitor | null; available_monitors -> [Monitor]
//   monitor_from_point {x, y} -> Monitor | null; cursor_position -> Position
//   get_all_windows -> ["main"]
//   activity_name, scene_identifier -> null (no such thing on this desktop)
//   internal_toggle_maximize -> null (maximizes, or restores a maximized window; only when resizable)
//   start_dragging -> null (the window follows the pointer until its button is released)
// webview commands:
//   get_all_webviews -> [{label: "main", windowLabel: "main"}]
//   webview_position -> Position (inside the window); webview_size -> Size
//   internal_toggle_devtools -> null; refused unless the program was started with developer
//     tools allowed
#pragma once

#include "desktop-shell/plugins.hpp"

namespace kz::shell {

Plugin window_plugin(const PluginContext& ctx);
Plugin webview_plugin(const PluginContext& ctx);

}  // namespace kz::shell
