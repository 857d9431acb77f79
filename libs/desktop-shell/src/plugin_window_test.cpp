// The window and webview plugins against the real window under a private X server: each answer
// is checked against what the X server itself reports.
#include "desktop-shell/plugin_window.hpp"

#include <webkit2/webkit2.h>

#include "plugin_window_fixture.hpp"

namespace kz::shell {
namespace {

using namespace plugin_testing;
using testing::run_capture;

// Geometry of the X window titled KelmoZib, as xwininfo reports it.
struct XGeometry {
  // Minus one marks a value that was not found, so a positive width shows that the window exists.
  int x = -1, y = -1, width = -1, height = -1;
};
// If xwininfo finds no window, its error text is dropped and every field comes back as -1 instead
// of throwing.
XGeometry x_geometry() {
  std::string info = run_capture("xwininfo -name KelmoZib 2>/dev/null");
  auto field = [&](const std::string& name) {
    auto at = info.find(name + ": ");
    // The offset skips the name, the colon and one space; stoi skips further blanks and stops at
    // the line's end, so "Width: 1440" gives 1440.
    return at == std::string::npos ? -1 : std::stoi(info.substr(at + name.size() + 2));
  };
  return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

class WindowPluginTest : public PluginWindowTest {};

TEST_F(WindowPluginTest, QueriesAnswerWhatTheXServerShows) {
  drive(options({window_plugin(ctx_), webview_plugin(ctx_)}), [&](Shell& s) {
    XGeometry g;
    // The page can be loaded before xwininfo finds the window, so the geometry is polled until it
    // has a width.
    eventually([&] {
      g = x_geometry();
      return g.width > 0;
    });
    // A smaller width would make the border below negative and every expected position
    // meaningless, so the scenario stops here.
    ASSERT_GE(g.width, 1440);
    // The name is taken from the plugin's own answer, so the cases below check only that it is
    // consistent; the other fields are fixed expectations for a 1600 by 1000 screen.
    const json monitor{{"name", invoke(s, "window", "primary_monitor")["ok"]["name"]},
                       {"size", {{"width", 1600}, {"height", 1000}}},
                       {"position", {{"x", 0}, {"y", 0}}},
                       {"workArea", {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1600}, {"height", 1000}}}}},
                       {"scaleFactor", 1}};
    // The window's own decorations: resize borders around it (the same on every side) and the
    // title bar above the web view, which fills the rest.
    const int border = (g.width - 1440) / 2;
    // The bottom border is taken off, leaving the title bar and whatever is above it. An outer
    // size of 1460 by 970 would give a border of 10 and a header of 40.
    const int header = g.height - 920 - border;
    // Empty braces for args make a null json, which the loop below replaces with an empty object
    // before calling.
    struct Case {
      std::string plugin, command;
      json args, want;
    };
    const std::vector<Case> cases = {
        {"window", "title", {}, ok("KelmoZib")},
        {"window", "get_all_windows", {}, ok(json::array({"main"}))},
        {"window", "scale_factor", {}, ok(1)},
        {"window", "inner_size", {}, ok({{"width", 1440}, {"height", 920}})},
        {"window", "outer_size", {}, ok({{"width", g.width}, {"height", g.height}})},
        {"window", "outer_position", {}, ok({{"x", g.x}, {"y", g.y}})},
        {"window", "inner_position", {}, ok({{"x", g.x + border}, {"y", g.y + header}})},
        {"window", "is_visible", {}, ok(true)},
        {"window", "is_resizable", {}, ok(true)},
        {"window", "is_maximizable", {}, ok(true)},
        {"window", "is_minimizable", {}, ok(true)},
        {"window", "is_decorated", {}, ok(true)},
        {"window", "is_closable", {}, ok(true)},
        {"window", "is_enabled", {}, ok(true)},
        {"window", "is_maximized", {}, ok(false)},
        {"window", "is_minimized", {}, ok(false)},
        {"window", "is_fullscreen", {}, ok(false)},
        {"window", "is_always_on_top", {}, ok(false)},
        {"window", "theme", {}, ok("light")},
        {"window", "activity_name", {}, ok(nullptr)},
        {"window", "scene_identifier", {}, ok(nullptr)},
        {"window", "primary_monitor", {}, ok(monitor)},
        {"window", "current_monitor", {}, ok(monitor)},
        {"window", "available_monitors", {}, ok(json::array({monitor}))},
        {"window", "monitor_from_point", {{"x", 1599}, {"y", 10}}, ok(monitor)},
        {"window", "monitor_from_point", {{"x", 1600}, {"y", 10}}, ok(nullptr)},
        {"window", "monitor_from_point", {}, err("missing x and y")},
        {"window", "title", {{"label", "main"}}, ok("KelmoZib")},
        {"window", "title", {{"label", "other"}}, err("no window or web view labelled \"other\"")},
        {"webview", "get_all_webviews", {}, ok(json::array({{{"label", "main"}, {"windowLabel", "main"}}}))},
        {"webview", "webview_size", {}, ok({{"width", 1440}, {"height", 920}})},
        {"webview", "webview_position", {}, ok({{"x", border}, {"y", header}})},
        {"webview", "internal_toggle_devtools", {}, err("developer tools are not enabled in this run")},
    };
    for (const auto& c : cases)
      EXPECT_EQ(invoke(s, c.plugin, c.command, c.args.is_null() ? json::object() : c.args), c.want)
          << c.plugin << "|" << c.command << " " << c.args.dump();

    // At scale 1 device pixels equal logical units, so the pointer position must come back
    // unchanged.
    run_capture("xdotool mousemove 123 45");
    EXPECT_EQ(invoke(s, "window", "cursor_position"), ok({{"x", 123}, {"y", 45}}));

    // Without the button held, start_dragging leaves the window where it is.
    EXPECT_EQ(invoke(s, "window", "start_dragging"), ok(nullptr));
    // The pointer moves while no button is down; a drag begun by mistake would carry the window
    // along.
    run_capture("xdotool mousemove_relative 60 40");
    EXPECT_EQ(invoke(s, "window", "outer_position"), ok({{"x", g.x}, {"y", g.y}}));

    // With it held, the window follows the pointer until the button is released.
    run_capture("xdotool mousemove " + std::to_string(g.x + 300) + " " + std::to_string(g.y + header + 200) + " mousedown 1");
    // The button must already be down here, because start_dragging reads its state at the time of
    // the call.
    EXPECT_EQ(invoke(s, "window", "start_dragging"), ok(nullptr));
    // The two steps add up to 100 across and 50 down, the shift expected below. The pauses give
    // the move time to be handled before the button is released.
    run_capture("xdotool mousemove_relative 30 20 && sleep 0.2 && xdotool mousemove_relative 70 30 && sleep 0.2");
    run_capture("xdotool mouseup 1");
    json moved;
    // The window follows asynchronously, so its position is polled for up to 20 seconds.
    EXPECT_TRUE(eventually([&] {
      moved = invoke(s, "window", "outer_position");
      return moved == ok({{"x", g.x + 100}, {"y", g.y + 50}});
    }, std::chrono::seconds(20))) << moved.dump();
    // Asks the X server as well, so the plugin's answer is not the only evidence of the move.
    EXPECT_EQ(x_geometry().x, g.x + 100);
  });
}

// Covers the allowed case; the refusal is among the cases of the test above, which leaves the
// devtools option at its default.
TEST_F(WindowPluginTest, DeveloperToolsOpenAndCloseOnlyWhenAllowed) {
  auto o = options({webview_plugin(ctx_)});
  o.devtools = true;
  drive(std::move(o), [&](Shell& s) {
    auto inspector_open = [&] {
      bool open = false;
      // WebKit objects belong to the main thread. The call has to be synchronous, since open is a
      // local that is read straight afterwards.
      s.run_on_main_sync([&] { open = webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(s.native().view)); });
      return open;
    };
    EXPECT_FALSE(inspector_open());
    EXPECT_EQ(invoke(s, "webview", "internal_toggle_devtools"), ok(nullptr));
    // The inspector may open or close after the command has answered, so both directions are
    // polled.
    EXPECT_TRUE(eventually(inspector_open));
    EXPECT_EQ(invoke(s, "webview", "internal_toggle_devtools"), ok(nullptr));
    EXPECT_TRUE(eventually([&] { return !inspector_open(); }));
  });
}

}  // namespace
}  // namespace kz::shell
