// The menu, tray and global-shortcut plugins in the real window under a private X server
// (Xvfb), called from the real page through the IPC bridge.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "desktop-shell/assets.hpp"
#include "desktop-shell/plugin_global_shortcut.hpp"
#include "desktop-shell/plugin_menu.hpp"
#include "desktop-shell/plugins.hpp"
#include "desktop-shell/shell.hpp"
#include "desktop-shell/testing/xvfb.hpp"
#include "page_test_support.hpp"
#include "menu_nodes.hpp"
#include "platform/global_shortcut.hpp"

// Drives the menu, tray and global-shortcut plugins end to end: a test calls a plugin command from
// the page, then checks its JSON answer, the GTK widgets on the main thread, or what arrives on
// the session bus. The fixture fills one plugin context and hands it to the menu and tray plugins
// before the window exists, so their callbacks reach the window through a shared pointer slot that
// is set once the shell is created and cleared before it goes. Effects that cross threads or
// processes are polled for instead of expected at once. The tray test supplies its own tray host
// on a separate bus connection, and one plain test runs the shortcut plugin against a fake layer
// without any window.
std::span<const kz::shell::EmbeddedAsset> kz_test_web_assets();

namespace kz::shell {
namespace plugin_menu_testing {

using json = nlohmann::json;
using testing::run_capture;
using testing::page;

// Polls on the calling thread until the condition holds, and gives up with false after 1000 tries
// 20 ms apart, so about 20 seconds plus whatever the condition itself costs. The condition runs
// many times and must bear repeating.
template <class F>
bool eventually(F&& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class PluginMenuTest : public ::testing::Test {
 protected:
  // One X server serves the whole suite; whether it started is checked in SetUp, where a test can
  // still be skipped.
  static void SetUpTestSuite() { xvfb_ = new testing::XvfbServer(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (!xvfb_->ok()) GTEST_SKIP() << xvfb_->error();
    // GTK stays on the first display a process opens (CTest runs each test in a process of its own).
    if (!xvfb_->first_in_process()) GTEST_SKIP() << "another suite's display came first in this process";
  }

  // A window with the plugins, which reach it once it exists.
  ShellOptions options() {
    ShellOptions o;
    // The asset table is moved into the closure, so it lives as long as the options or shell that
    // hold the handler. An unknown path gives no response instead of an empty one.
    o.page_assets = [table = AssetTable(kz_test_web_assets())](std::string_view path) -> std::optional<SchemeResponse> {
      auto a = table.find(path);
      if (!a) return std::nullopt;
      return SchemeResponse{200, a->mime, std::move(a->body), {}};
    };
    // The closures capture the shared slot, not a Shell, because no shell exists yet when the
    // options are built. While the slot is null, work and events are dropped silently.
    auto runner = [live = live_](const std::function<void()>& fn) {
      if (auto* s = live->load()) s->run_on_main_sync(fn);
    };
    ctx_.shell = live_;
    ctx_.emit = [live = live_](std::string_view c, std::string_view p) {
      if (auto* s = live->load()) s->emit(c, p);
    };
    // Quitting is counted instead of ending the process, so the test can carry on after the Quit
    // item is picked.
    ctx_.exit = [this](int) { ++quits_; };
    o.plugins.push_back(menu_plugin(ctx_));
    o.plugins.push_back(tray_plugin(ctx_));
    // Kept in the fixture as well as in the plugin, so a test can register shortcuts at the layer
    // behind the plugin's back.
    shortcuts_ = platform::make_global_shortcuts(runner);
    o.plugins.push_back(global_shortcut_plugin(shortcuts_, ctx_.emit));
    return o;
  }

  // Publishes the new shell in the slot, runs the scenario against the loaded page, and clears the
  // slot before the local `shell` is destroyed. A fatal assertion inside the scenario leaves just
  // the scenario's lambda, so the slot is still cleared.
  void drive(ShellOptions o, const std::function<void(Shell&)>& scenario) {
    auto shell = Shell::create(std::move(o));
    ASSERT_TRUE(shell) << shell.error();
    *live_ = shell->get();
    EXPECT_TRUE(testing::drive(**shell, scenario)) << "the page did not load";
    *live_ = nullptr;
  }

  // Calls a plugin command from the page: its answer, or {"error": <rejection>}.
  static json invoke(Shell& s, const std::string& command, const json& args = json::object()) {
    // Dumping the command and arguments as JSON yields valid, escaped JavaScript literals.
    // Catching the rejection turns a refused command into an ordinary value that a test can
    // compare.
    return page(s, "try { return await window.__KZ__.invoke(" + json(command).dump() + ", " + args.dump() +
                       "); } catch (e) { return {error: e}; }");
  }
  // Events the page heard on `channel` (listening starts with the first call).
  static json heard(Shell& s, const std::string& channel) {
    // The list is kept per channel on the page's window object and is not emptied by reading, so
    // each call returns everything heard so far. Call it once before triggering an event, or that
    // event has no listener.
    return page(s, "const k = " + json(channel).dump() + "; window.__heard = window.__heard || {};"
                   "if (!window.__heard[k]) { window.__heard[k] = []; window.__KZ__.listen(k, (e) => window.__heard[k].push(e.payload)); }"
                   "return window.__heard[k];");
  }

  // The header bar's application-menu button and the labels of its menu's items.
  static std::optional<std::vector<std::string>> app_menu_labels(Shell& s) {
    // No value means the header bar has no menu button; an empty list means there is a button
    // without a menu or with an empty one.
    std::optional<std::vector<std::string>> out;
    // GTK may be touched on its main thread alone. The call is synchronous, which is what makes
    // capturing `out` by reference valid.
    s.run_on_main_sync([&] {
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        // The toplevel list also holds windows such as those GTK makes for pop-up menus, so the
        // main window is picked by its role.
        if (!gtk_window_get_role(w) || std::string_view(gtk_window_get_role(w)) != "main") continue;
        GtkWidget* header = gtk_window_get_titlebar(w);
        GList* kids = gtk_container_get_children(GTK_CONTAINER(header));
        for (GList* k = kids; k; k = k->next) {
          if (!GTK_IS_MENU_BUTTON(k->data)) continue;
          GtkMenu* menu = gtk_menu_button_get_popup(GTK_MENU_BUTTON(k->data));
          out.emplace();
          if (!menu) continue;
          GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
          for (GList* i = items; i; i = i->next) {
            const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
            // A separator is written as "-" so that its position can be compared along with the
            // labels.
            out->push_back(GTK_IS_SEPARATOR_MENU_ITEM(i->data) ? "-" : (label ? label : ""));
          }
          // Frees the list cells alone; the widgets in them still belong to their container.
          g_list_free(items);
        }
        g_list_free(kids);
      }
      g_list_free(all);
    });
    return out;
  }

  static testing::XvfbServer* xvfb_;
  // Shared with the closures made in options(), which may outlast a single call to drive(); atomic
  // so that they can read it on one thread while drive() writes it on another.
  std::shared_ptr<std::atomic<Shell*>> live_ = std::make_shared<std::atomic<Shell*>>(nullptr);
  // The test reads its resource table too, to get from a resource id the page was given to the GTK
  // widget behind it.
  PluginContext ctx_;
  std::shared_ptr<platform::GlobalShortcuts> shortcuts_;
  std::atomic<int> quits_{0};
};
testing::XvfbServer* PluginMenuTest::xvfb_ = nullptr;

TEST_F(PluginMenuTest, AMenuIsBuiltShownAsTheAppMenuActivatedAndRemoved) {
  drive(options(), [this](Shell& s) {
    // Starts the listener before any item is picked; the empty list it returns is of no interest
    // here.
    heard(s, "menu://event");
    // A created item answers with an array of its resource id and its own id. Later commands
    // address it by the number in position 0.
    const json open = invoke(s, "plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "open"}, {"text", "Open…"}, {"accelerator", "<Control>o"}}}});
    ASSERT_TRUE(open.is_array()) << open;
    EXPECT_EQ(open[1], "open");
    const json check = invoke(s, "plugin:menu|new", {{"kind", "Check"}, {"options", {{"id", "grid"}, {"text", "Grid"}, {"checked", true}}}});
    const json sep = invoke(s, "plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Separator"}}}});
    const json quit = invoke(s, "plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Quit"}}}});
    // The menu is built from the resource ids of existing items: three here, and Quit appended
    // below makes the four that `items` must return.
    const json menu = invoke(s, "plugin:menu|new", {{"kind", "Menu"}, {"options", {{"id", "app"}, {"items", {open[0], check[0], sep[0]}}}}});
    ASSERT_TRUE(menu.is_array()) << menu;
    // A default json value is null, the answer of a command that succeeds with nothing to report.
    EXPECT_EQ(invoke(s, "plugin:menu|append", {{"rid", menu[0]}, {"items", {quit[0]}}}), json());
    EXPECT_EQ(invoke(s, "plugin:menu|items", {{"rid", menu[0]}}).size(), 4u);
    EXPECT_EQ(invoke(s, "plugin:menu|get", {{"rid", menu[0]}, {"id", "grid"}}), (json{check[0], "grid", "Check"}));

    // No menu button until the page sets an application menu.
    EXPECT_FALSE(app_menu_labels(s));
    EXPECT_EQ(invoke(s, "plugin:menu|set_as_app_menu", {{"rid", menu[0]}}), json());
    EXPECT_EQ(app_menu_labels(s), (std::vector<std::string>{"Open…", "Grid", "-", "Quit"}));

    EXPECT_EQ(invoke(s, "plugin:menu|set_text", {{"rid", open[0]}, {"text", "Open Folder"}}), json());
    EXPECT_EQ(invoke(s, "plugin:menu|text", {{"rid", open[0]}}), "Open Folder");
    EXPECT_EQ(invoke(s, "plugin:menu|set_enabled", {{"rid", open[0]}, {"enabled", false}}), json());
    EXPECT_EQ(invoke(s, "plugin:menu|is_enabled", {{"rid", open[0]}}), false);
    EXPECT_EQ(invoke(s, "plugin:menu|set_enabled", {{"rid", open[0]}, {"enabled", true}}), json());
    EXPECT_EQ(invoke(s, "plugin:menu|is_checked", {{"rid", check[0]}}), true);
    // "open" was created as a plain MenuItem, so it has no checked state to set, and the error
    // names it by its id.
    EXPECT_EQ(invoke(s, "plugin:menu|set_checked", {{"rid", open[0]}, {"checked", true}}),
              (json{{"error", "menu item open is not a check item"}}));
    EXPECT_EQ(invoke(s, "plugin:menu|set_accelerator", {{"rid", open[0]}, {"accelerator", "Nope+Q"}}),
              (json{{"error", "invalid accelerator: Nope+Q"}}));

    // The user picks items: the page hears them; a check item flips; Quit quits.
    auto activate = [&](const std::string& label) {
      s.run_on_main_sync([&] {
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
          GtkWindow* w = GTK_WINDOW(l->data);
          if (!gtk_window_get_role(w) || std::string_view(gtk_window_get_role(w)) != "main") continue;
          GList* kids = gtk_container_get_children(GTK_CONTAINER(gtk_window_get_titlebar(w)));
          for (GList* k = kids; k; k = k->next)
            if (GTK_IS_MENU_BUTTON(k->data)) {
              GList* items = gtk_container_get_children(GTK_CONTAINER(gtk_menu_button_get_popup(GTK_MENU_BUTTON(k->data))));
              for (GList* i = items; i; i = i->next)
                if (const char* t = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)); t && label == t)
                  gtk_menu_item_activate(GTK_MENU_ITEM(i->data));
              g_list_free(items);
            }
          g_list_free(kids);
        }
        g_list_free(all);
      });
    };
    activate("Open Folder");
    activate("Grid");
    activate("Quit");
    // Events travel to the page asynchronously, so wait for both before comparing.
    EXPECT_TRUE(eventually([&] { return heard(s, "menu://event").size() >= 2; }));
    // Exactly two events in the order of picking: Quit goes to the exit callback and sends the
    // page nothing.
    EXPECT_EQ(heard(s, "menu://event"), (json{{{"id", "open"}}, {{"id", "grid"}}}));
    // The item was created checked, so one activation leaves it unchecked.
    EXPECT_EQ(invoke(s, "plugin:menu|is_checked", {{"rid", check[0]}}), false);
    EXPECT_EQ(quits_.load(), 1);

    // A pop-up menu shows over the window.
    const json popup = invoke(s, "plugin:menu|create_default");
    ASSERT_TRUE(popup.is_array()) << popup;
    EXPECT_EQ(invoke(s, "plugin:menu|popup", {{"rid", popup[0]}, {"at", {{"x", 40}, {"y", 40}}}}), json());
    bool shown = false;
    EXPECT_TRUE(eventually([&] {
      // The menu is looked up by its resource id and queried on the main thread. Mapped means that
      // GTK has really put it on screen, which can come after the command has answered.
      s.run_on_main_sync([&] { shown = gtk_widget_get_mapped(ctx_.resources->get<MenuNode>(popup[0].get<uint32_t>())->menu); });
      return shown;
    }));
    // An open GTK menu grabs input, so it is closed before the remaining steps.
    s.run_on_main_sync([&] { gtk_menu_popdown(GTK_MENU(ctx_.resources->get<MenuNode>(popup[0].get<uint32_t>())->menu)); });

    // Items removed; the menu removed from the header bar.
    EXPECT_EQ(invoke(s, "plugin:menu|remove", {{"rid", menu[0]}, {"item", sep[0]}}), json());
    // With the separator gone the order is Open Folder, Grid, Quit, so position 0 is Open Folder;
    // the answer carries its resource id, id and kind.
    EXPECT_EQ(invoke(s, "plugin:menu|remove_at", {{"rid", menu[0]}, {"position", 0}}), (json{open[0], "open", "MenuItem"}));
    // The menu was not set again after the removals: the header bar's menu follows changes to the
    // menu already in place.
    EXPECT_EQ(app_menu_labels(s), (std::vector<std::string>{"Grid", "Quit"}));
    // A null resource id takes the application menu away and answers with the one that was set,
    // after which the button is gone as well.
    EXPECT_EQ(invoke(s, "plugin:menu|set_as_app_menu", {{"rid", nullptr}}), (json{menu[0], "app"}));
    EXPECT_FALSE(app_menu_labels(s));
    EXPECT_EQ(invoke(s, "plugin:menu|items", {{"rid", 99999}}), (json{{"error", "no menu or menu item 99999"}}));
  });
}

TEST_F(PluginMenuTest, AGlobalShortcutRegisteredByTheCoreReachesThePage) {
  drive(options(), [this](Shell& s) {
    heard(s, "global-shortcut://pressed");
    // The page's permissions do not include the plugin: the core registers for it.
    EXPECT_EQ(invoke(s, "plugin:global-shortcut|register", {{"shortcut", "<Control><Shift>y"}}),
              (json{{"error", "Command plugin:global-shortcut|register not allowed by ACL"}}));
    const PluginCommandHandler* reg = nullptr;
    const PluginCommandHandler* unreg = nullptr;
    const PluginCommandHandler* is_registered = nullptr;
    // A second plugin instance over the same shortcut layer, called directly and so not subject to
    // the page's permissions. The handler pointers taken below point into its command list, so it
    // must stay alive and unchanged while they are used.
    Plugin plugin = global_shortcut_plugin(shortcuts_, [&s](std::string_view c, std::string_view p) { s.emit(c, p); });
    for (const auto& [name, handler] : plugin.commands) {
      if (name == "register") reg = &handler;
      if (name == "unregister") unreg = &handler;
      if (name == "is_registered") is_registered = &handler;
    }
    ASSERT_TRUE(reg && unreg && is_registered);
    // Handlers take and return JSON as text, hence the string "null" for success without a value.
    ASSERT_EQ((*reg)(R"({"shortcuts": ["<Control><Shift>y"]})"), std::string("null"));
    EXPECT_EQ((*is_registered)(R"({"shortcut": "<Control><Shift>y"})"), std::string("true"));
    // All or nothing: the second is already taken, so the first is not kept either.
    EXPECT_EQ((*reg)(R"({"shortcuts": ["<Control><Shift>u", "<Control><Shift>y"]})").error(),
              "shortcut <Control><Shift>y is already taken");
    EXPECT_EQ((*is_registered)(R"({"shortcut": "<Control><Shift>u"})"), std::string("false"));
    // One the plugin did not register (the panic shortcut's, say) is not the page's to drop.
    ASSERT_TRUE(shortcuts_->register_shortcut("<Control><Shift>p", [] {}));
    EXPECT_EQ((*unreg)(R"({"shortcut": "<Control><Shift>p"})").error(), "shortcut <Control><Shift>p is not registered");

    // The test's first key switches the server to its virtual keyboard; the keymap change that
    // follows makes the grabs be taken again, and a press landing in between goes nowhere. So the
    // key is pressed again until the page hears it, and each press is heard as the same event.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    json pressed = json::array();
    while (pressed.empty() && std::chrono::steady_clock::now() < deadline) {
      int status = -1;
      const std::string said = run_capture("xdotool key ctrl+shift+y 2>&1", &status);
      ASSERT_EQ(status, 0) << said;
      // Each press is given 250 polls 20 ms apart, at least 5 seconds, so the 90-second deadline
      // allows at most 18 presses.
      for (int i = 0; i < 250 && pressed.empty(); ++i) {
        pressed = heard(s, "global-shortcut://pressed");
        if (pressed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    ASSERT_FALSE(pressed.empty()) << "the page never heard the shortcut";
    // Read afresh, since a repeated press may have been heard meanwhile. The number of events is
    // left open; each one must have the same content.
    for (const json& event : heard(s, "global-shortcut://pressed")) {
      EXPECT_EQ(event, (json{{"shortcut", "<Control><Shift>y"}, {"state", "Pressed"}}));
    }
    EXPECT_EQ((*unreg)(R"({"shortcut": "<Control><Shift>y"})"), std::string("null"));
    // Released at the layer, where it was registered, because the plugin refuses to drop it.
    EXPECT_TRUE(shortcuts_->unregister_shortcut("<Control><Shift>p"));
  });
}

}  // namespace plugin_menu_testing
}  // namespace kz::shell

namespace kz::shell {
namespace plugin_menu_testing {

// A StatusNotifierWatcher of the test's own, on a connection and thread of its own: it records
// the items that register and can read their properties back.
class TestWatcher {
 public:
  TestWatcher() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] {
      // GDBus delivers callbacks to the context that is the thread's default at registration, so
      // this must come before setup() for them to run in this loop.
      g_main_context_push_thread_default(ctx_);
      setup();
      g_main_loop_run(loop_);
      // Both ids stay 0 when setup() found no bus, and there is then nothing to give back.
      if (owner_) g_bus_unown_name(owner_);
      if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
      g_main_context_pop_thread_default(ctx_);
    });
    // Owning the name is reported asynchronously, so the constructor waits for either outcome. If
    // neither comes in time, ok() stays false.
    eventually([&] { return owned_.load() || failed_.load(); });
  }
  ~TestWatcher() {
    g_main_loop_quit(loop_);
    // The thread still uses the connection while it gives up the name and the object, so it must
    // have ended before the connection is closed.
    thread_.join();
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  bool ok() const { return owned_; }

  std::vector<std::pair<std::string, std::string>> items() {
    // Returns a copy taken under the lock, as the watcher's thread may add an item at any moment.
    std::lock_guard lock(mu_);
    return items_;
  }

  // A property of the item (sender, path); none when the item does not answer.
  std::optional<std::string> property(const std::pair<std::string, std::string>& item, const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, item.first.c_str(), item.second.c_str(),
                                                  "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      g_clear_error(&error);
      return std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // A value that is not a string comes back as an empty string, which keeps it apart from no
    // value, the sign that the call failed.
    std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  // Runs on the watcher's thread. It opens a connection of its own instead of the process-wide
  // shared one, so the watcher has its own identity on the bus and can close the connection
  // without cutting off the plugins.
  void setup() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    GError* error = nullptr;
    bus_ = address ? g_dbus_connection_new_for_address_sync(
                         address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                         nullptr, nullptr, &error)
                   : nullptr;
    if (!bus_) {
      g_clear_error(&error);
      // Ends the constructor's wait at once instead of letting it run out.
      failed_ = true;
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // One table serves all instances: the handlers capture nothing and receive their watcher
    // through the user-data pointer.
    static const GDBusInterfaceVTable vtable{
        +[](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer self) {
          auto* w = static_cast<TestWatcher*>(self);
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const char* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            std::lock_guard lock(w->mu_);
            // An item names its object path (on the caller's connection) or a bus name.
            if (service[0] == '/') w->items_.emplace_back(sender, service);
            else w->items_.emplace_back(service, "/StatusNotifierItem");
          }
          // Every method call gets an empty reply, host registrations included; without one the
          // caller would wait until its timeout.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        +[](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
            gpointer self) -> GVariant* {
          auto* w = static_cast<TestWatcher*>(self);
          if (std::string_view(property) == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (std::string_view(property) == "ProtocolVersion") return g_variant_new_int32(0);
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
          std::lock_guard lock(w->mu_);
          for (const auto& [sender, path] : w->items_) g_variant_builder_add(&b, "s", (sender + path).c_str());
          return g_variant_builder_end(&b);
        },
        nullptr,
        {}};
    // The object is exported before the name is requested, so a client that sees the name appear
    // finds the object already there.
    registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                                      nullptr, nullptr);
    g_dbus_node_info_unref(info);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const char*, gpointer self) { static_cast<TestWatcher*>(self)->owned_ = true; },
        +[](GDBusConnection*, const char*, gpointer self) { static_cast<TestWatcher*>(self)->failed_ = true; }, this,
        nullptr);
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Set on the watcher's thread before either flag below is raised, and the constructor waits for
  // a flag before other threads use it.
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  std::atomic<bool> owned_{false};
  std::atomic<bool> failed_{false};
  std::mutex mu_;
  // Pairs of bus name and object path, guarded by `mu_`. A caller :1.7 that registers "/a/b" is
  // stored as (":1.7", "/a/b"); one that registers "x.y" is stored as ("x.y",
  // "/StatusNotifierItem").
  std::vector<std::pair<std::string, std::string>> items_;
  std::thread thread_;
};

// Where the display has no global shortcuts (Wayland, no display), the plugin passes on the
// layer's message and keeps nothing.
TEST(GlobalShortcutPlugin, WithoutGlobalShortcutsRegistrationFailsClearly) {
  auto layer = std::make_shared<platform::FakeGlobalShortcuts>(/*available=*/false);
  Plugin plugin = global_shortcut_plugin(layer, {});
  // Runs a command by name as the shell would, with an unknown name turned into an error instead
  // of a crash.
  auto call = [&](const std::string& command, const std::string& args) {
    for (const auto& [name, handler] : plugin.commands)
      if (name == command) return handler(args);
    return std::expected<std::string, std::string>(std::unexpected("no command " + command));
  };
  EXPECT_EQ(call("register", R"({"shortcut": "<Control><Shift>y"})").error(), platform::kNoGlobalShortcuts);
  EXPECT_EQ(call("is_registered", R"({"shortcut": "<Control><Shift>y"})"), std::string("false"));
  // The missing argument is reported even though the layer is unavailable, so arguments are
  // checked before the layer is asked.
  EXPECT_EQ(call("register", "{}").error(), "missing argument shortcut");
  EXPECT_EQ(call("unregister_all", "{}"), std::string("null"));
}

// Needs a session bus of the test's own (the ctest entry runs it under dbus-run-session).
TEST_F(PluginMenuTest, ATrayIconRegistersWithTheTrayHostAndLeavesIt) {
  // The test claims the tray host's well-known name, which on a person's own session could already
  // belong to the desktop.
  if (!std::getenv("KZ_PRIVATE_SESSION_BUS")) GTEST_SKIP() << "runs only on a private session bus";
  drive(options(), [](Shell& s) {
    // No tray host yet: a clear error, no icon.
    EXPECT_EQ(invoke(s, "plugin:tray|new", {{"id", "main"}}), (json{{"error", std::string(kNoTrayHost)}}));
    EXPECT_EQ(invoke(s, "plugin:tray|get_by_id", {{"id", "main"}}), json());

    // Local to the scenario, so it leaves the bus while the shell still exists.
    TestWatcher watcher;
    ASSERT_TRUE(watcher.ok());
    const json menu = invoke(s, "plugin:menu|create_default");
    // The menu is passed as the whole pair that create_default answered, not just its resource id.
    const json tray = invoke(s, "plugin:tray|new", {{"id", "main"}, {"title", "KelmoZib"}, {"menu", menu}, {"tooltip", "Library"}});
    ASSERT_TRUE(tray.is_array()) << tray;
    EXPECT_EQ(tray[1], "main");
    EXPECT_EQ(invoke(s, "plugin:tray|get_by_id", {{"id", "main"}}), tray);
    EXPECT_EQ(invoke(s, "plugin:tray|new", {{"id", "main"}}), (json{{"error", "a tray icon main exists already"}}));
    ASSERT_TRUE(eventually([&] { return !watcher.items().empty(); })) << "the icon never registered";
    const auto item = watcher.items().front();
    EXPECT_EQ(watcher.property(item, "Id"), "com.quorvan.kelmozib-main");
    EXPECT_EQ(watcher.property(item, "Title"), "KelmoZib");
    EXPECT_EQ(watcher.property(item, "Status"), "Active");

    EXPECT_EQ(invoke(s, "plugin:tray|set_visible", {{"rid", tray[0]}, {"visible", false}}), json());
    // Hiding keeps the item on the bus and changes its status; the new value reaches the bus
    // asynchronously, so it is polled for.
    EXPECT_TRUE(eventually([&] { return watcher.property(item, "Status") == "Passive"; }));
    EXPECT_EQ(invoke(s, "plugin:tray|set_title", {{"rid", tray[0]}, {"title", "Importing"}}), json());
    EXPECT_TRUE(eventually([&] { return watcher.property(item, "Title") == "Importing"; }));

    // Removed: the item leaves the bus.
    EXPECT_EQ(invoke(s, "plugin:tray|remove_by_id", {{"id", "main"}}), json());
    // No value means the item has stopped answering, unlike an empty Id, which would still count
    // as present.
    EXPECT_TRUE(eventually([&] { return !watcher.property(item, "Id"); })) << "the icon is still on the bus";
    EXPECT_EQ(invoke(s, "plugin:tray|get_by_id", {{"id", "main"}}), json());
    EXPECT_EQ(invoke(s, "plugin:tray|remove_by_id", {{"id", "main"}}), (json{{"error", "no tray icon main"}}));
  });
}

}  // namespace plugin_menu_testing
}  // namespace kz::shell
