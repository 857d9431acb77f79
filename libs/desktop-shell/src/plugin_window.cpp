/*
 * Answers the page's window and webview commands by asking GTK and GDK about the one native
 * window. Each handler is wrapped by on_main, which checks the label, runs the query through
 * on_window and carries the answer back as JSON text. Sizes and positions pass through size_json
 * and position_json, which turn GTK's logical units into device pixels. Window state is read from
 * the toolkit on each call, so nothing here has to be kept in step with it.
 */
#include "desktop-shell/plugin_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>

#include "plugin_support.hpp"

namespace kz::shell {
namespace window_plugin_detail {

using namespace plugin_support;

// A query or action on the main thread: fn(window, native) -> answer.
using WindowFn = std::function<Result(const NativeWindow&)>;

// An absent or null label means the main window. Anything else must be the string "main": a label
// of "other" or the number 1 is refused, with the offending value quoted as JSON in the error.
Result check_label(const json& a) {
  if (auto label = a.find("label"); label != a.end() && !label->is_null()) {
    if (!label->is_string() || label->get<std::string>() != "main")
      return std::unexpected("no window or web view labelled " + dump(*label));
  }
  // on_main only tests this for success, so the text itself never reaches the page.
  return "null";
}

// Turns a query into a named command. The handler keeps its own copy of the context, because it is
// called long after the reference passed in here may have gone.
template <class F>
std::pair<std::string, PluginCommandHandler> on_main(const PluginContext& ctx, std::string name, F fn) {
  auto copy = ctx;
  return cmd(std::move(name), [copy, fn](const json& a) -> Result {
    if (auto l = check_label(a); !l) return l;
    // This error stands when the callback runs but finds no window; a failure to run the callback
    // at all is reported separately from ran.
    Result answer = std::unexpected(std::string("the main window is not available"));
    // The callback writes answer and reads a on this stack frame, so on_window must not return
    // before the callback has finished.
    auto ran = on_window(copy, [&](Shell&, const NativeWindow& w) {
      if (!w.window) return;
      answer = fn(w, a);
    });
    if (!ran) return std::unexpected(ran.error());
    return answer;
  });
}

// GTK 3 scale factors are whole numbers, so the integer arithmetic in size_json and position_json
// loses nothing.
int scale_of(const NativeWindow& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w.window)); }

// With scale 2, a logical 1440 by 920 becomes 2880 by 1840. Callers pass logical units and must
// not scale them beforehand.
json size_json(int width, int height, int scale) { return json{{"width", width * scale}, {"height", height * scale}}; }
json position_json(int x, int y, int scale) { return json{{"x", x * scale}, {"y", y * scale}}; }

// An unrealized window has no GdkWindow yet. No flags are set then, so the queries for maximized,
// minimized, fullscreen and always on top answer false.
GdkWindowState state_of(const NativeWindow& w) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
  return g ? gdk_window_get_state(g) : static_cast<GdkWindowState>(0);
}

// A null monitor becomes JSON null. The numbers use the monitor's own scale, which can differ from
// that of the window.
json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  int scale = gdk_monitor_get_scale_factor(m);
  // The model can be null, and it must then become JSON null, as a json string cannot be built
  // from a null pointer.
  const char* model = gdk_monitor_get_model(m);
  return json{{"name", model ? json(model) : json(nullptr)},
              {"size", size_json(geo.width, geo.height, scale)},
              {"position", position_json(geo.x, geo.y, scale)},
              {"workArea", {{"position", position_json(work.x, work.y, scale)}, {"size", size_json(work.width, work.height, scale)}}},
              {"scaleFactor", scale}};
}

GdkDisplay* display_of(const NativeWindow& w) { return gtk_widget_get_display(GTK_WIDGET(w.window)); }

// A display may name no primary monitor, as is usual under Wayland; the first one is taken
// instead. With no monitors the result is null, which monitor_json accepts.
GdkMonitor* primary_or_first(GdkDisplay* d) {
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  return m;
}

GdkDevice* pointer_of(const NativeWindow& w) { return gdk_seat_get_pointer(gdk_display_get_default_seat(display_of(w))); }

Result boolean(bool b) { return b ? "true" : "false"; }

// The web view's top-left corner inside the window's own surface.
std::pair<int, int> view_offset(const NativeWindow& w) {
  // The zeros remain as the answer when GTK cannot translate, for example before the widgets are
  // realized.
  int x = 0;
  int y = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(w.view), GTK_WIDGET(w.window), 0, 0, &x, &y);
  return {x, y};
}

// Dark if the application preference is set or the theme name contains "dark" in any case:
// "Adwaita-dark" counts by name alone, "Adwaita" only with the preference.
bool dark_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  std::string name = theme ? theme : "";
  // g_object_get hands over a newly allocated string, so it is freed once copied.
  g_free(theme);
  // The cast to unsigned char matters: tolower is undefined for the negative values that non-ASCII
  // bytes can have as plain char.
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return prefer_dark || name.find("dark") != std::string::npos;
}

}  // namespace window_plugin_detail

Plugin window_plugin(const PluginContext& ctx) {
  using namespace window_plugin_detail;
  std::vector<std::pair<std::string, PluginCommandHandler>> c;
  auto add = [&](std::string name, auto fn) { c.push_back(on_main(ctx, std::move(name), fn)); };

  add("title", [](const NativeWindow& w, const json&) -> Result {
    const char* t = gtk_window_get_title(w.window);
    return dump(t ? t : "");
  });
  add("scale_factor", [](const NativeWindow& w, const json&) -> Result { return std::to_string(scale_of(w)); });
  add("theme", [](const NativeWindow&, const json&) -> Result { return dump(dark_theme() ? "dark" : "light"); });
  // The size GTK reports here leaves out decorations it draws itself, so it can be smaller than
  // outer_size.
  add("inner_size", [](const NativeWindow& w, const json&) -> Result {
    int width = 0;
    int height = 0;
    gtk_window_get_size(w.window, &width, &height);
    return dump(size_json(width, height, scale_of(w)));
  });
  // Frame extents include the window manager's frame. Before the window is realized there is
  // nothing to measure and the answer is 0 by 0.
  add("outer_size", [](const NativeWindow& w, const json&) -> Result {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (!g) return dump(size_json(0, 0, 1));
    GdkRectangle frame{};
    gdk_window_get_frame_extents(g, &frame);
    return dump(size_json(frame.width, frame.height, scale_of(w)));
  });
  // Screen position of the web view, not of the window's frame. Origin and offset are both logical
  // and are added before scaling: origin 10,10 with offset 5,40 at scale 2 gives 30,100.
  add("inner_position", [](const NativeWindow& w, const json&) -> Result {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
    int x = 0;
    int y = 0;
    if (g) gdk_window_get_origin(g, &x, &y);
    auto [dx, dy] = view_offset(w);
    return dump(position_json(x + dx, y + dy, scale_of(w)));
  });
  add("outer_position", [](const NativeWindow& w, const json&) -> Result {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
    GdkRectangle frame{};
    if (g) gdk_window_get_frame_extents(g, &frame);
    return dump(position_json(frame.x, frame.y, scale_of(w)));
  });
  add("is_focused", [](const NativeWindow& w, const json&) { return boolean(gtk_window_is_active(w.window)); });
  add("is_visible", [](const NativeWindow& w, const json&) { return boolean(gtk_widget_get_visible(GTK_WIDGET(w.window))); });
  add("is_maximized", [](const NativeWindow& w, const json&) { return boolean(state_of(w) & GDK_WINDOW_STATE_MAXIMIZED); });
  add("is_minimized", [](const NativeWindow& w, const json&) { return boolean(state_of(w) & GDK_WINDOW_STATE_ICONIFIED); });
  add("is_fullscreen", [](const NativeWindow& w, const json&) { return boolean(state_of(w) & GDK_WINDOW_STATE_FULLSCREEN); });
  add("is_always_on_top", [](const NativeWindow& w, const json&) { return boolean(state_of(w) & GDK_WINDOW_STATE_ABOVE); });
  add("is_resizable", [](const NativeWindow& w, const json&) { return boolean(gtk_window_get_resizable(w.window)); });
  // Follows resizable, the same condition under which internal_toggle_maximize acts.
  add("is_maximizable", [](const NativeWindow& w, const json&) { return boolean(gtk_window_get_resizable(w.window)); });
  add("is_minimizable", [](const NativeWindow&, const json&) { return boolean(true); });
  add("is_decorated", [](const NativeWindow& w, const json&) { return boolean(gtk_window_get_decorated(w.window)); });
  add("is_closable", [](const NativeWindow& w, const json&) { return boolean(gtk_window_get_deletable(w.window)); });
  add("is_enabled", [](const NativeWindow& w, const json&) { return boolean(gtk_widget_is_sensitive(GTK_WIDGET(w.window))); });
  add("current_monitor", [](const NativeWindow& w, const json&) -> Result {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
    // A window without a GdkWindow is on no monitor yet, so the primary or first one is given.
    return dump(monitor_json(g ? gdk_display_get_monitor_at_window(display_of(w), g) : primary_or_first(display_of(w))));
  });
  add("primary_monitor", [](const NativeWindow& w, const json&) -> Result { return dump(monitor_json(primary_or_first(display_of(w)))); });
  add("available_monitors", [](const NativeWindow& w, const json&) -> Result {
    json list = json::array();
    GdkDisplay* d = display_of(w);
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    return dump(list);
  });
  // The point comes in device pixels and is divided by each monitor's scale before it is compared
  // with logical geometry. Right and bottom edges are exclusive: on a monitor 1600 wide at x 0 and
  // scale 1, 1599 is inside and 1600 is not. The first match wins, and a point outside them all
  // answers null.
  add("monitor_from_point", [](const NativeWindow& w, const json& a) -> Result {
    auto x = a.find("x");
    auto y = a.find("y");
    if (x == a.end() || y == a.end() || !x->is_number() || !y->is_number()) return std::unexpected(std::string("missing x and y"));
    GdkDisplay* d = display_of(w);
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      GdkRectangle geo{};
      gdk_monitor_get_geometry(m, &geo);
      const double scale = gdk_monitor_get_scale_factor(m);
      const double px = x->get<double>() / scale;
      const double py = y->get<double>() / scale;
      if (px >= geo.x && px < geo.x + geo.width && py >= geo.y && py < geo.y + geo.height) return dump(monitor_json(m));
    }
    return "null";
  });
  add("cursor_position", [](const NativeWindow& w, const json&) -> Result {
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer_of(w), nullptr, &x, &y);
    return dump(position_json(x, y, scale_of(w)));
  });
  add("get_all_windows", [](const NativeWindow&, const json&) -> Result { return dump(json::array({"main"})); });
  add("activity_name", [](const NativeWindow&, const json&) -> Result { return "null"; });
  add("scene_identifier", [](const NativeWindow&, const json&) -> Result { return "null"; });
  // A window that cannot be resized is left alone, and the command still succeeds. The window
  // manager applies the change later, so is_maximized may briefly give the old state.
  add("internal_toggle_maximize", [](const NativeWindow& w, const json&) -> Result {
    if (!gtk_window_get_resizable(w.window)) return "null";
    if (state_of(w) & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(w.window);
    else gtk_window_maximize(w.window);
    return "null";
  });
  add("start_dragging", [](const NativeWindow& w, const json&) -> Result {
    // Only while the primary button is down: a move begun without it would hold the pointer.
    GdkDevice* pointer = pointer_of(w);
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (!g) return "null";
    GdkModifierType mask{};
    gdouble axes[8] = {};
    gdk_device_get_state(pointer, g, axes, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return "null";
    int x = 0;
    int y = 0;
    // The drag needs root window coordinates, which this call gives. Button 1 below is the button
    // whose release ends the move.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w.window, 1, x, y, GDK_CURRENT_TIME);
    return "null";
  });
  return Plugin{"window", std::move(c)};
}

// Shares on_main with the window plugin, so labels and a missing window are handled alike.
Plugin webview_plugin(const PluginContext& ctx) {
  using namespace window_plugin_detail;
  std::vector<std::pair<std::string, PluginCommandHandler>> c;
  auto add = [&](std::string name, auto fn) { c.push_back(on_main(ctx, std::move(name), fn)); };
  add("get_all_webviews", [](const NativeWindow&, const json&) -> Result {
    return dump(json::array({{{"label", "main"}, {"windowLabel", "main"}}}));
  });
  // Relative to the window's surface, unlike inner_position, which is relative to the screen.
  add("webview_position", [](const NativeWindow& w, const json&) -> Result {
    auto [x, y] = view_offset(w);
    return dump(position_json(x, y, scale_of(w)));
  });
  add("webview_size", [](const NativeWindow& w, const json&) -> Result {
    return dump(size_json(gtk_widget_get_allocated_width(GTK_WIDGET(w.view)),
                          gtk_widget_get_allocated_height(GTK_WIDGET(w.view)), scale_of(w)));
  });
  // The shell is loaded at each call, not here: plugins are handed over in the options that create
  // the shell, so it does not exist yet, and the pointer can be null again later.
  auto shell = ctx.shell;
  auto toggle = on_main(ctx, "internal_toggle_devtools", [shell](const NativeWindow& w, const json&) -> Result {
    Shell* s = shell->load();
    if (!s || !s->devtools_allowed())
      return std::unexpected(std::string("developer tools are not enabled in this run"));
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view);
    // The inspector has a web view only while it is open, which makes this the test for which way
    // to toggle.
    if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
    else webkit_web_inspector_show(inspector);
    return "null";
  });
  c.push_back(std::move(toggle));
  return Plugin{"webview", std::move(c)};
}

}  // namespace kz::shell
