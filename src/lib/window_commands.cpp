/*
 * Registers four command handlers on the dispatcher, each holding a share of one atomic shell
 * pointer and loading it anew at every call, so registration can come before the window.
 */
#include "lib/window_commands.hpp"

#include "ipc/invoke.hpp"
#include "observability/log.hpp"

namespace kz::app {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

void register_window_commands(commands::Dispatcher& dispatcher, std::shared_ptr<std::atomic<shell::Shell*>> shell) {
  // A failed registration is only logged, so the commands after it are still registered.
  auto must = [](std::expected<void, std::string> r) {
    if (!r) KZ_ERROR("kelmo_zib_lib::app", "[app] window command not registered: {}", r.error());
  };

  must(dispatcher.register_body("set_window_buttons_visible", [shell](Call& call) -> Outcome {
    shell::Shell* s = shell->load();
    if (!s || !s->has_main_window()) return Json();  // no main window: nothing to change
    if (auto r = s->set_window_buttons_visible(call.boolean("visible")); !r) return std::unexpected(CommandError::message(r.error()));
    return Json();
  }));

  must(dispatcher.register_body("read_clipboard_file_urls", [shell](Call&) -> Outcome {
    Json urls = Json::array();
    // With no shell the answer is an empty array, not an error.
    if (shell::Shell* s = shell->load())
      for (auto& url : s->read_clipboard_file_urls()) urls.push_back(std::move(url));
    return urls;
  }));

  must(dispatcher.register_body("write_clipboard_secret", [shell](Call& call) -> Outcome {
    shell::Shell* s = shell->load();
    // Absence is an error here, unlike in the other handlers: an empty success would tell the
    // caller that the text had been written.
    if (!s || !s->has_main_window()) return std::unexpected(CommandError::message("the main window is not available"));
    auto count = s->write_clipboard_secret(call.text("text"));
    if (!count) return std::unexpected(CommandError::message(count.error()));
    return Json(*count);
  }));

  must(dispatcher.register_body("clear_clipboard_secret", [shell](Call& call) -> Outcome {
    shell::Shell* s = shell->load();
    // False covers the case where there was no window to clear through.
    if (!s || !s->has_main_window()) return Json(false);
    return Json(s->clear_clipboard_secret(call.integer("changeCount")));
  }));
}

}  // namespace kz::app
