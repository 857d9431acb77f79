/*
 * Provides the dialog plugin's message, open and save commands with native GTK dialogs. A command
 * checks the window and some of its arguments first, then hands the work to the GTK main thread,
 * where the dialog is built and shown without waiting. The caller's callback travels in a Pending
 * object to the response handler, which closes the dialog and answers with JSON text. Problems
 * found before the dialog is shown go to the same callback as errors.
 */
#include "desktop-shell/plugin_dialog.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "plugin_support.hpp"

namespace kz::shell {
namespace dialog_plugin_detail {

namespace fs = std::filesystem;
using namespace plugin_support;

// What the response handler needs; freed with the dialog.
struct Pending {
  // Called once the dialog has been closed, with the answer as JSON text.
  PluginDone done;
  // Decides the shape of the answer: a list of paths, or a single path.
  bool multiple = false;
  bool message = false;
};

// "mp4" -> "*.[mM][pP]4": GTK's patterns are case-sensitive.
std::string any_case_pattern(const std::string& ext) {
  // Letters are widened by ASCII rules, whatever the locale, and other bytes pass through.
  // Wildcard characters are put in brackets so that they match themselves: "a*" becomes
  // "*.[aA][*]".
  std::string pattern = "*.";
  for (char c : ext) {
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// A missing or null list means no filters. Extensions that are not strings are skipped, but a
// filter that is not an object is an error, by which time earlier filters may already be on the
// chooser.
std::expected<void, std::string> add_filters(GtkFileChooser* chooser, const json& a) {
  auto filters = a.find("filters");
  if (filters == a.end() || filters->is_null()) return {};
  if (!filters->is_array()) return std::unexpected(std::string("filters must be a list"));
  for (const auto& f : *filters) {
    if (!f.is_object()) return std::unexpected(std::string("a filter must be {name, extensions}"));
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
    if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array()) {
      for (const auto& e : *exts) {
        if (!e.is_string()) continue;
        std::string ext = e.get<std::string>();
        // Sent through any_case_pattern, "*" would become "*.[*]" and match only names ending in a
        // literal ".*".
        if (ext == "*") gtk_file_filter_add_pattern(filter, "*");
        else gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  return {};
}

// An existing folder is opened as it is. Otherwise the parent folder is opened, and the last part
// of the path becomes the suggested name when saving, or the selected file when opening, if it
// exists.
void start_at(GtkFileChooser* chooser, const fs::path& start, bool save) {
  std::error_code ec;
  if (fs::is_directory(start, ec)) {
    gtk_file_chooser_set_current_folder(chooser, start.c_str());
    return;
  }
  if (!start.parent_path().empty()) gtk_file_chooser_set_current_folder(chooser, start.parent_path().c_str());
  if (save) {
    std::string name = start.filename().native();
    // GTK expects this name in UTF-8, while a path may hold other bytes; such a name is not
    // suggested.
    if (!name.empty() && valid_utf8(name)) gtk_file_chooser_set_current_name(chooser, name.c_str());
  } else if (fs::exists(start, ec)) {
    gtk_file_chooser_set_filename(chooser, start.c_str());
  }
}

// Takes over the Pending, which is freed on return. The answer stays null when the user cancels or
// closes the dialog.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The caller owns both the list and each string in it, hence the two kinds of free.
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    json paths = json::array();
    for (GSList* n = names; n; n = n->next) {
      paths.push_back(path_json(fs::path(static_cast<char*>(n->data))));
      g_free(n->data);
    }
    g_slist_free(names);
    if (pending->multiple) answer = std::move(paths);
    else if (!paths.empty()) answer = paths[0];
  }
  // The dialog is taken down before the callback runs. Destroying a native dialog does not drop
  // the reference held since its creation, so that is released separately.
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
  pending->done(dump(answer));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Closing the window counts as "false", like the cancel button, because its response is neither
  // of these two.
  pending->done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES ? "true" : "false");
}

}  // namespace dialog_plugin_detail

Plugin dialog_plugin(const PluginContext& ctx) {
  using namespace dialog_plugin_detail;
  auto shell = ctx.shell;

  // Builds the handler for open or save; the two share everything but the flag.
  auto choose = [shell](bool save) {
    return [shell, save](const json& a, PluginDone done) {
      Shell* s = shell ? shell->load() : nullptr;
      if (!s || !s->has_main_window()) return done(std::unexpected(std::string("the main window is not available")));
      std::optional<fs::path> start;
      if (auto it = a.find("defaultPath"); it != a.end() && !it->is_null()) {
        // The path is checked before the switch to the main thread, so a bad one fails without a
        // dialog being created.
        auto p = path_arg(a, "defaultPath");
        if (!p) return done(std::unexpected(p.error()));
        start = *p;
      }
      // Saving names one file, so both options are ignored there.
      const bool directory = !save && a.value("directory", false);
      const bool multiple = !save && a.value("multiple", false);
      const std::string title = a.value("title", std::string(save ? "Save" : directory ? "Choose a folder" : "Open"));
      // Everything is captured by value because the work may run after this handler has returned
      // and its argument reference is gone.
      s->run_on_main([shell, a, save, directory, multiple, title, start, done] {
        // The window may have gone while this waited for the main thread.
        Shell* s = shell->load();
        if (!s || !s->native().window) return done(std::unexpected(std::string("the main window is not available")));
        GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title.c_str(), s->native().window, action, save ? "_Save" : directory ? "_Select" : "_Open", "_Cancel");
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (auto r = add_filters(chooser, a); !r) {
          // Nothing has been shown or connected yet, so dropping the creation reference is enough
          // to discard the dialog. The Pending is created only after this point.
          g_object_unref(dialog);
          return done(std::unexpected(r.error()));
        }
        if (start) start_at(chooser, *start, save);
        // Ownership passes to on_chooser_response, which deletes it; nothing here may use it after
        // the dialog is shown.
        auto* pending = new Pending{done, multiple, false};
        g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
      });
    };
  };

  auto message = [shell](const json& a, PluginDone done) {
    Shell* s = shell ? shell->load() : nullptr;
    if (!s || !s->has_main_window()) return done(std::unexpected(std::string("the main window is not available")));
    auto text = string_arg(a, "message");
    if (!text) return done(missing("message"));
    const std::string kind = a.value("kind", std::string("info"));
    const std::string buttons = a.value("buttons", std::string("ok"));
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
    // An unknown kind has been mapped to the info type just above, but is refused here before that
    // type is used.
    if (kind != "info" && kind != "warning" && kind != "error")
      return done(std::unexpected("unknown message kind " + kind));
    if (buttons != "ok" && buttons != "okCancel" && buttons != "yesNo")
      return done(std::unexpected("unknown buttons " + buttons));
    // The question icon replaces only the info one: a yesNo warning still looks like a warning.
    if (buttons == "yesNo" && kind == "info") type = GTK_MESSAGE_QUESTION;
    const std::string title = a.value("title", std::string());
    // The underscore marks the next letter as the keyboard mnemonic.
    const std::string ok_label = a.value("okLabel", std::string(buttons == "yesNo" ? "_Yes" : "_OK"));
    const std::string cancel_label = a.value("cancelLabel", std::string(buttons == "yesNo" ? "_No" : "_Cancel"));
    s->run_on_main([shell, text = *text, type, buttons, title, ok_label, cancel_label, done] {
      Shell* s = shell->load();
      if (!s || !s->native().window) return done(std::unexpected(std::string("the main window is not available")));
      // The text goes in as an argument to "%s", so percent signs in it are shown and not read as
      // format codes. No stock buttons are requested because the labels can be chosen by the
      // caller.
      GtkWidget* dialog = gtk_message_dialog_new(s->native().window,
                                                 static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                 type, GTK_BUTTONS_NONE, "%s", text.c_str());
      if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      // Yes and No use the same response codes as OK and Cancel, so the handler need not know
      // which pair was shown.
      if (buttons != "ok") gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.c_str(), GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      auto* pending = new Pending{done, false, true};
      g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
      gtk_window_present(GTK_WINDOW(dialog));
    });
  };

  // Open and save are the same factory called with a different flag.
  return Plugin{"dialog", {}, {async_cmd("message", message), async_cmd("open", choose(false)), async_cmd("save", choose(true))}};
}

}  // namespace kz::shell
