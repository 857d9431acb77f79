// Which plugin commands the page of a window may call.
//
// The page reaches plugins as "plugin:<plugin>|<command>"; every other name is one of the
// application's own IPC commands and is always allowed. A plugin command outside the
// window's permission table is refused with "Command <name> not allowed by ACL".
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace kz::shell
