// The dialog plugin in the real window: each dialog is driven as a user would, by keys typed
// into it on the private X server (xdotool): a folder picked, a file saved, a dialog cancelled.
#include "desktop-shell/plugin_dialog.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <fstream>
#include <future>

#include "plugin_window_fixture.hpp"
#include "test-support/eventually.hpp"

namespace kz::shell {
namespace {

using namespace plugin_testing;
using testing::run_capture;

class DialogPluginTest : public PluginWindowTest {
 protected:
  // The file chooser reads bookmarks and records recent files under the user's folders: point
  // them at a folder of the test's own before GTK first looks them up. It also talks to the
  // session bus: a private one, so none is started for the X display (such a bus ends with the
  // display and takes the process with it).
  static void SetUpTestSuite() {
    user_ = new kz::testing::TempDir();
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
      ::setenv(var, user_->path().c_str(), 1);
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
  }
  static void TearDownTestSuite() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
    bus_ = nullptr;
    delete user_;
    user_ = nullptr;
  }
  static kz::testing::TempDir* user_;
  static GTestDBus* bus_;

  // Starts the dialog command from the page without waiting for its answer.
  static void start(Shell& s, const std::string& command, const json& args) {
    auto r = s.call_page("window.__dialog = undefined; window.__KZ__.invoke(" + json("plugin:dialog|" + command).dump() +
                         ", " + args.dump() + ").then((v) => { window.__dialog = {ok: v}; }, (e) => { window.__dialog = {err: e}; });"
                         "return true;");
    ASSERT_TRUE(r) << r.error();
  }
  // Runs `look` on the window's main loop (where GTK lives) and answers what it found.
  static bool on_main_loop(std::function<bool()> look) {
    struct Call {
      std::function<bool()> look;
      std::promise<bool> found;
    };
    auto* call = new Call{std::move(look), {}};
    auto found = call->found.get_future();
    g_main_context_invoke(nullptr, [](gpointer data) -> gboolean {
      auto* c = static_cast<Call*>(data);
      c->found.set_value(c->look());
      delete c;
      return G_SOURCE_REMOVE;
    }, call);
    return found.get();
  }
  // The shown dialog window titled `title`, when there is one (on the main loop only).
  static GtkWindow* dialog_titled(const std::string& title) {
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w && !found; w = w->next) {
      GtkWindow* window = GTK_WINDOW(w->data);
      const char* t = gtk_window_get_title(window);
      if (t && title == t && gtk_widget_get_mapped(GTK_WIDGET(window))) found = window;
    }
    g_list_free(windows);
    return found;
  }
  // Whether a list under `widget` shows at least one row: a file chooser has read its folder.
  static bool lists_a_row(GtkWidget* widget) {
    if (GTK_IS_TREE_VIEW(widget)) {
      GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(widget));
      if (model && gtk_tree_model_iter_n_children(model, nullptr) > 0) return true;
    }
    bool found = false;
    if (GTK_IS_CONTAINER(widget)) {
      gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) {
        auto* f = static_cast<bool*>(data);
        if (!*f) *f = lists_a_row(child);
      }, &found);
    }
    return found;
  }
  // Waits for the dialog window titled `title` to be shown, gives it the keyboard, and waits
  // until it has it and, for a file chooser that is typed into (`reads_folder`), until it lists
  // its folder: a chooser still reading its folder drops what is typed. Then types each xdotool
  // command of `steps` ("key ctrl+l", "type /some/path", "key Return") once, and only looks until
  // the dialog has closed. Keys are never typed again: they could land in another window.
  static void drive_dialog(const std::string& title, const std::vector<std::string>& steps, bool reads_folder = false) {
    const std::string named = "--onlyvisible --name '^" + title + "$' | head -1";
    std::string id = run_capture("timeout 60 xdotool search --sync " + named);
    ASSERT_FALSE(id.empty()) << "no dialog titled " << title;
    int status = 0;
    run_capture("xdotool windowfocus --sync " + id, &status);
    ASSERT_EQ(status, 0) << "the dialog titled " << title << " did not take the keyboard";
    const bool ready = ::kz::testing::eventually_holds([&] {
      return on_main_loop([&] {
        GtkWindow* dialog = dialog_titled(title);
        return dialog && gtk_window_is_active(dialog) && (!reads_folder || lists_a_row(GTK_WIDGET(dialog)));
      });
    }, std::chrono::seconds(120), std::chrono::milliseconds(100));
    ASSERT_TRUE(ready) << "the dialog titled " << title << " did not become ready for keys";
    for (const auto& step : steps) {
      run_capture("xdotool " + step, &status);
      EXPECT_EQ(status, 0) << step;
    }
    EXPECT_TRUE(::kz::testing::eventually_holds([&] { return on_main_loop([&] { return !dialog_titled(title); }); },
                                                std::chrono::seconds(120), std::chrono::milliseconds(100)))
        << "the dialog titled " << title << " did not close after the keys";
  }
  static json answer(Shell& s) {
    json a;
    eventually([&] {
      auto r = s.call_page("return window.__dialog === undefined ? null : window.__dialog;");
      a = r ? json::parse(*r) : json();
      return !a.is_null();
    });
    return a;
  }
};

kz::testing::TempDir* DialogPluginTest::user_ = nullptr;
GTestDBus* DialogPluginTest::bus_ = nullptr;

TEST_F(DialogPluginTest, OpenSaveAndCancelAnswerWhatTheUserChose) {
  fs::create_directories(home_ / "Pictures" / "2024");
  fs::create_directories(home_ / "exports");
  std::ofstream(home_ / "clip.MP4") << "x";
  std::ofstream(home_ / "exports" / "library-2023.json") << "{}";  // the save dialog's folder lists a row
  const std::string H = home_.string();
  drive(options({dialog_plugin(ctx_)}), [&](Shell& s) {
    // A folder picked by typing its path.
    start(s, "open", {{"directory", true}, {"title", "KZ pick folder"}, {"defaultPath", H}});
    drive_dialog("KZ pick folder", {"key ctrl+l", "key ctrl+a", "type --delay 20 '" + H + "/Pictures/2024'", "key Return"},
                 true);
    EXPECT_EQ(answer(s), ok(H + "/Pictures/2024"));

    // Files, several allowed and filtered without regard to case: a list answers.
    start(s, "open", {{"multiple", true}, {"title", "KZ pick files"}, {"defaultPath", H},
                      {"filters", {{{"name", "Videos"}, {"extensions", {"mp4", "mkv"}}}}}});
    drive_dialog("KZ pick files", {"key ctrl+l", "key ctrl+a", "type --delay 20 '" + H + "/clip.MP4'", "key Return"},
                 true);
    EXPECT_EQ(answer(s), ok(json::array({H + "/clip.MP4"})));

    // Save: the proposed name replaced by a typed path.
    start(s, "save", {{"title", "KZ save"}, {"defaultPath", H + "/exports/library.json"}});
    drive_dialog("KZ save", {"key ctrl+a", "type --delay 20 '" + H + "/exports/snapshot.json'", "key Return"}, true);
    EXPECT_EQ(answer(s), ok(H + "/exports/snapshot.json"));

    // Cancelled: null, and nothing was written by the dialog.
    start(s, "save", {{"title", "KZ cancel"}, {"defaultPath", H + "/exports/library.json"}});
    drive_dialog("KZ cancel", {"key Escape"});
    EXPECT_EQ(answer(s), ok(nullptr));
    start(s, "open", {{"title", "KZ cancel open"}});
    drive_dialog("KZ cancel open", {"key Escape"});
    EXPECT_EQ(answer(s), ok(nullptr));

    // A message: OK with Enter, closed with Escape.
    start(s, "message", {{"message", "Remove the library?"}, {"title", "KZ ask"}, {"buttons", "okCancel"}, {"kind", "warning"}});
    drive_dialog("KZ ask", {"key Return"});
    EXPECT_EQ(answer(s), ok(true));
    start(s, "message", {{"message", "Remove the library?"}, {"title", "KZ ask again"}, {"buttons", "yesNo"}});
    drive_dialog("KZ ask again", {"key Escape"});
    EXPECT_EQ(answer(s), ok(false));

    // Arguments checked before any dialog opens.
    start(s, "message", {{"title", "KZ none"}});
    EXPECT_EQ(answer(s), err("missing string argument message"));
    start(s, "message", {{"message", "x"}, {"kind", "loud"}});
    EXPECT_EQ(answer(s), err("unknown message kind loud"));
    start(s, "open", {{"filters", "mp4"}});
    EXPECT_EQ(answer(s), err("filters must be a list"));
  });
  EXPECT_FALSE(fs::exists(home_ / "exports" / "snapshot.json"));  // choosing a path writes nothing
}

}  // namespace
}  // namespace kz::shell
