/*
 * Puts tray icons on the desktop through AppIndicator and answers the page's "tray" commands. A
 * command passes through on_main, which hops to the main thread and turns exceptions into errors.
 * Commands that act on an existing icon go through on_tray as well, which finds the icon by its
 * rid in the resource table. That table owns the icons, while TrayState only maps tray ids to
 * rids, so an id may outlive its icon until by_id notices. Creating an icon first asks the session
 * bus for a tray host, and that has to happen before the hop because the question blocks.
 */
#include <gio/gio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "desktop-shell/plugin_menu.hpp"
#include "menu_nodes.hpp"
#include "plugin_support.hpp"

namespace kz::shell {

// Released on the main thread; the indicator leaves the bus as it goes.
TrayIcon::~TrayIcon() { unref_on_main({indicator, empty_menu}); }

namespace {

using namespace plugin_support;

// A tray host is there when a StatusNotifierWatcher runs and reports a registered host. Asked
// on the calling thread, never the main thread: the call waits for the bus.
// The session connection is GLib's shared one, which the icons use too: it is held for the life
// of the process, since dropping its last reference here while an icon asks for it on the main
// thread hands that icon a connection being torn down, and the icon never registers.
std::expected<void, std::string> tray_host_available() {
  GError* error = nullptr;
  static GDBusConnection* const shared_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Takes a reference of its own, so that the unref after the call leaves the shared one
  // untouched.
  GDBusConnection* bus = shared_bus ? G_DBUS_CONNECTION(g_object_ref(shared_bus)) : nullptr;
  if (!bus) return std::unexpected(std::string(kNoTrayHost));
  // NO_AUTO_START keeps the question from launching a watcher: without a running one the call
  // fails, which counts as no host. The wait is limited to 5000 milliseconds.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return std::unexpected(std::string(kNoTrayHost));
  }
  // The reply is a tuple holding a variant. Unpacking it yields a new reference to the inner
  // value, so value and reply are both released. A value that is not a boolean counts as no host.
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool host = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  if (!host) return std::unexpected(std::string(kNoTrayHost));
  return {};
}

// Both "new" and "get_by_id" answer with this pair, for example [7,"kz-tray-7"].
json ref_of(const TrayIcon& t) { return json::array({t.rid, t.id}); }

// Icons are named in the host's icon theme; a file is given as its folder (a theme path) and
// its name without the extension.
void apply_icon(TrayIcon& t) {
  // "/opt/app/icons/tray.png" becomes the theme path "/opt/app/icons" and the name "tray", while a
  // name without a leading slash is passed on as it is. An empty icon falls back to a generic
  // name. The tooltip travels as the icon's description, which is why a changed tooltip goes
  // through here too.
  std::string name = t.icon.empty() ? "application-x-executable" : t.icon;
  if (!t.icon.empty() && t.icon.front() == '/') {
    std::filesystem::path p(t.icon);
    app_indicator_set_icon_theme_path(t.indicator, p.parent_path().c_str());
    name = p.stem().string();
  }
  app_indicator_set_icon_full(t.indicator, name.c_str(), t.tooltip.c_str());
}

// Shared by the handlers through a shared_ptr, so it lives as long as one of them does. The mutex
// guards ids only.
struct TrayState {
  PluginContext ctx;
  std::mutex mu;
  std::map<std::string, uint32_t> ids;  // tray id -> rid
};

// Null attaches the icon's empty menu; otherwise the menu is a rid or an array whose first element
// is the rid. A value of the wrong type makes get throw, which on_main reports as invalid
// arguments. Nothing on the icon changes before the rid has been resolved.
std::expected<void, std::string> apply_menu(TrayState& st, TrayIcon& t, const json& menu) {
  std::shared_ptr<MenuNode> node;
  if (!menu.is_null()) {
    uint32_t rid = menu.is_array() && !menu.empty() ? menu[0].get<uint32_t>() : menu.get<uint32_t>();
    node = st.ctx.resources->get<MenuNode>(rid);
    // A node that has an item set is refused even when it has a menu.
    if (!node || !node->menu || node->item) return std::unexpected("no menu " + std::to_string(rid));
  }
  GtkWidget* widget = node ? node->menu : nullptr;
  if (!widget) {
    // An indicator needs a menu to be shown, so a placeholder is made on first use and kept for
    // later. ref_sink turns the floating reference of the new widget into one the icon owns, which
    // its destructor releases.
    if (!t.empty_menu) t.empty_menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    widget = t.empty_menu;
  }
  // Holding the node keeps the menu alive while the icon uses it, even if the page closes its own
  // resource.
  t.menu = node;
  gtk_widget_show_all(widget);
  app_indicator_set_menu(t.indicator, GTK_MENU(widget));
  return {};
}

}  // namespace

Plugin tray_plugin(const PluginContext& ctx) {
  auto state = std::make_shared<TrayState>();
  state->ctx = ctx;
  using Fn = std::function<Result(TrayState&, const json&)>;
  // Wraps fn into a synchronous handler: the calling thread waits until fn has run on the main
  // thread, so capturing args and out by reference is sound.
  auto on_main = [state](Fn fn, bool needs_host = false) {
    return [state, fn, needs_host](const json& args) -> Result {
      // Asked before the hop, since the bus call may block for seconds and would freeze the
      // window.
      if (needs_host)
        if (auto host = tray_host_available(); !host) return std::unexpected(host.error());
      Result out = std::unexpected(std::string("the main window is not available"));
      auto ran = on_window(state->ctx, [&](Shell&, const NativeWindow&) {
        // Caught inside the callback, so that a JSON type error becomes an answer and does not
        // unwind through the main loop.
        try {
          out = fn(*state, args);
        } catch (const std::exception& e) {
          out = std::unexpected(std::string("invalid arguments: ") + e.what());
        }
      });
      if (!ran) return std::unexpected(ran.error());
      return out;
    };
  };
  using TFn = std::function<Result(TrayState&, TrayIcon&, const json&)>;
  auto on_tray = [on_main](TFn fn) {
    return on_main([fn](TrayState& st, const json& a) -> Result {
      auto it = a.find("rid");
      // Negative, fractional and textual rids are refused here, before the lookup.
      if (it == a.end() || !it->is_number_unsigned()) return std::unexpected(std::string("missing argument rid"));
      auto t = st.ctx.resources->get<TrayIcon>(it->get<uint32_t>());
      if (!t) return std::unexpected("no tray icon " + std::to_string(it->get<uint32_t>()));
      return fn(st, *t, a);
    });
  };
  // The tray icon of an id, when the page has not closed it.
  auto by_id = [](TrayState& st, const std::string& id) -> std::shared_ptr<TrayIcon> {
    std::lock_guard lock(st.mu);
    auto it = st.ids.find(id);
    if (it == st.ids.end()) return nullptr;
    auto t = st.ctx.resources->get<TrayIcon>(it->second);
    // The page may have closed the icon by its rid, which leaves the id behind. Dropping the entry
    // here makes the id free for a new icon.
    if (!t) st.ids.erase(it);
    return t;
  };
  // Template icons are a macOS notion; status-notifier hosts open the menu on any click; no
  // icon files are written: these are accepted with no effect.
  auto no_effect = on_tray([](TrayState&, TrayIcon&, const json&) -> Result { return std::string("null"); });
  auto set_icon = on_tray([](TrayState&, TrayIcon& t, const json& a) -> Result {
    t.icon = string_arg(a, "icon").value_or("");
    apply_icon(t);
    return std::string("null");
  });
  return Plugin{
      "tray",
      {cmd("new", on_main(
                      [by_id](TrayState& st, const json& a) -> Result {
                        auto t = std::make_shared<TrayIcon>();
                        const std::string id = string_arg(a, "id").value_or("");
                        // by_id takes and releases the mutex itself, so it has to run before this
                        // handler locks it: std::mutex is not recursive.
                        if (!id.empty() && by_id(st, id)) return std::unexpected("a tray icon " + id + " exists already");
                        t->icon = string_arg(a, "icon").value_or("");
                        t->tooltip = string_arg(a, "tooltip").value_or("");
                        // Registered before the indicator exists because the rid is part of the
                        // default id: rid 7 without a given id gives "kz-tray-7".
                        t->rid = st.ctx.resources->add(t);
                        t->id = id.empty() ? "kz-tray-" + std::to_string(t->rid) : id;
                        const std::string indicator_id = st.ctx.identifier + "-" + t->id;
                        t->indicator = app_indicator_new(indicator_id.c_str(), "application-x-executable",
                                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
                        apply_icon(*t);
                        if (auto title = string_arg(a, "title")) app_indicator_set_title(t->indicator, title->c_str());
                        if (auto r = apply_menu(st, *t, a.value("menu", json())); !r) {
                          // A bad menu undoes the registration. The id has not been recorded yet,
                          // so no entry is left over.
                          st.ctx.resources->close(t->rid);
                          return std::unexpected(r.error());
                        }
                        // Activated last, once icon, title and menu are set, so the host is not
                        // shown a half-built icon.
                        app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
                        std::lock_guard lock(st.mu);
                        st.ids[t->id] = t->rid;
                        return dump(ref_of(*t));
                      },
                      /*needs_host=*/true)),
       cmd("get_by_id", on_main([by_id](TrayState& st, const json& a) -> Result {
             auto t = by_id(st, string_arg(a, "id").value_or(""));
             return t ? dump(ref_of(*t)) : std::string("null");
           })),
       cmd("remove_by_id", on_main([by_id](TrayState& st, const json& a) -> Result {
             const std::string id = string_arg(a, "id").value_or("");
             auto t = by_id(st, id);
             if (!t) return std::unexpected("no tray icon " + id);
             // Hidden explicitly, because closing the resource only drops the table's reference
             // and t still holds the icon until the handler returns.
             app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_PASSIVE);
             st.ctx.resources->close(t->rid);
             std::lock_guard lock(st.mu);
             st.ids.erase(id);
             return std::string("null");
           })),
       cmd("set_icon", set_icon),
       cmd("set_icon_with_as_template", set_icon),
       cmd("set_icon_as_template", no_effect),
       cmd("set_menu", on_tray([](TrayState& st, TrayIcon& t, const json& a) -> Result {
             if (auto r = apply_menu(st, t, a.value("menu", json())); !r) return std::unexpected(r.error());
             return std::string("null");
           })),
       cmd("set_show_menu_on_left_click", no_effect),
       cmd("set_temp_dir_path", no_effect),
       cmd("set_title", on_tray([](TrayState&, TrayIcon& t, const json& a) -> Result {
             app_indicator_set_title(t.indicator, string_arg(a, "title").value_or("").c_str());
             return std::string("null");
           })),
       cmd("set_tooltip", on_tray([](TrayState&, TrayIcon& t, const json& a) -> Result {
             t.tooltip = string_arg(a, "tooltip").value_or("");
             apply_icon(t);
             return std::string("null");
           })),
       cmd("set_visible", on_tray([](TrayState&, TrayIcon& t, const json& a) -> Result {
             // A missing "visible" means shown; a value that is not a boolean throws and is
             // answered as invalid arguments.
             app_indicator_set_status(t.indicator, a.value("visible", true) ? APP_INDICATOR_STATUS_ACTIVE
                                                                             : APP_INDICATOR_STATUS_PASSIVE);
             return std::string("null");
           }))}};
}

}  // namespace kz::shell
