// The window and clipboard commands: they reach the main window through the shell.
#pragma once

#include <atomic>
#include <memory>

#include "desktop-shell/shell.hpp"

namespace kz::commands {
class Dispatcher;
}

namespace kz::app {

// `set_window_buttons_visible`, `read_clipboard_file_urls`, `write_clipboard_secret` and
// `clear_clipboard_secret`. `shell` is empty until the window exists.
void register_window_commands(commands::Dispatcher& dispatcher, std::shared_ptr<std::atomic<shell::Shell*>> shell);

}  // namespace kz::app
