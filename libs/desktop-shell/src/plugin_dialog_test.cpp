// The dialog plugin in the real window: each dialog is driven as a user would, by keys typed
// into it on the private X server (xdotool): a folder picked, a file saved, a dialog cancelled.
#include "desktop-shell/plugin_dialog.hpp"

#include <gio/gio.h>

#include <fstream>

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
  // Waits for the dialog window titled `title`, gives it the keyboard, then runs each xdotool
  // command of `steps` ("key ctrl+l", "type /some/path", "key Return") in turn, until the dialog
  // has closed: a dialog still reading its folder may drop what was typed (a busy machine reads
  // slowly), and then the steps are typed again.
  static void drive_dialog(const std::string& title, const std::vector<std::string>& steps) {
    const std::string named = "--onlyvisible --name '^" + title + "$' | head -1";
    const std::string search = "xdotool search " + named;
    std::string id = run_capture("timeout 60 xdotool search --sync " + named);
    ASSERT_FALSE(id.empty()) << "no dialog titled " << title;
    for (int round = 0; round < 5; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a pace for the dialog, not a wait for it
      int status = 0;
      run_capture("xdotool windowfocus --sync " + id + " sleep 0.3", &status);
      if (status != 0) return;  // closed meanwhile
      for (const auto& step : steps) {
        run_capture("xdotool " + step, &status);
        EXPECT_EQ(status, 0) << step;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      if (::kz::testing::eventually_holds([&] { return run_capture(search).empty(); }, std::chrono::seconds(30),
                                          std::chrono::milliseconds(100))) {
        return;
      }
    }
    ADD_FAILURE() << "the dialog titled " << title << " took none of the keys";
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
  const std::string H = home_.string();
  drive(options({dialog_plugin(ctx_)}), [&](Shell& s) {
    // A folder picked by typing its path.
    start(s, "open", {{"directory", true}, {"title", "KZ pick folder"}, {"defaultPath", H}});
    drive_dialog("KZ pick folder", {"key ctrl+l", "key ctrl+a", "type --delay 20 '" + H + "/Pictures/2024'", "key Return"});
    EXPECT_EQ(answer(s), ok(H + "/Pictures/2024"));

    // Files, several allowed and filtered without regard to case: a list answers.
    start(s, "open", {{"multiple", true}, {"title", "KZ pick files"}, {"defaultPath", H},
                      {"filters", {{{"name", "Videos"}, {"extensions", {"mp4", "mkv"}}}}}});
    drive_dialog("KZ pick files", {"key ctrl+l", "key ctrl+a", "type --delay 20 '" + H + "/clip.MP4'", "key Return"});
    EXPECT_EQ(answer(s), ok(json::array({H + "/clip.MP4"})));

    // Save: the proposed name replaced by a typed path.
    start(s, "save", {{"title", "KZ save"}, {"defaultPath", H + "/exports/library.json"}});
    drive_dialog("KZ save", {"key ctrl+a", "type --delay 20 '" + H + "/exports/snapshot.json'", "key Return"});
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
