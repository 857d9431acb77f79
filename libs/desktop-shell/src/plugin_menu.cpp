/*
 * Builds and drives native GTK menus on behalf of a page that knows them only by resource id. A
 * command enters through on_main, which runs it on the main thread with the window at hand, then
 * usually resolves an id to a MenuNode and calls a MenuCommands method. Each node pairs the page's
 * view of an entry with its GTK widgets, and the children lists mirror the order inside the GTK
 * menus, so both are changed together. Clicks travel the other way, from the widget's activate
 * signal to activated(), which performs a predefined action or emits an event with the item's id.
 */
#include <gtk/gtk.h>

#include <algorithm>
#include <map>
#include <set>

#include "desktop-shell/plugin_menu.hpp"
#include "menu_nodes.hpp"
#include "plugin_support.hpp"

namespace kz::shell {

// Drops one reference on each object, on the thread that runs the default main context, because
// GTK widgets may not be finalized elsewhere. Null entries are removed first, so callers can pass
// widgets that a node never had.
void unref_on_main(std::vector<gpointer> objects) {
  std::erase(objects, nullptr);
  if (objects.empty()) return;
  auto release = [](std::vector<gpointer>& list) {
    for (gpointer o : list) g_object_unref(o);
  };
  GMainContext* main = g_main_context_default();
  // True only while the calling thread holds the context, as it does inside the main loop.
  // Otherwise the release is queued, even for the main thread before its loop has started.
  if (g_main_context_is_owner(main)) {
    release(objects);
    return;
  }
  // The list moves to the heap because it must outlive this call; the destroy function given with
  // the callback frees it once the source is gone.
  auto* boxed = new std::vector<gpointer>(std::move(objects));
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* list = static_cast<std::vector<gpointer>*>(data);
        for (gpointer o : *list) g_object_unref(o);
        list->clear();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::vector<gpointer>*>(data); });
  g_source_attach(source, main);
  // Attaching gave the context its own reference, so this one can go without cancelling the
  // release.
  g_source_unref(source);
}

// The last owner of a node may be on another thread, so the two references taken in build() are
// not dropped directly here.
MenuNode::~MenuNode() { unref_on_main({item, menu}); }

namespace {

using namespace plugin_support;

// The references handed to the page start with the rid, which is what rid_of() reads from an
// array, so the page can pass an answer back unchanged as an argument.
json ref_of(const MenuNode& n) { return json::array({n.rid, n.id}); }
json item_ref(const MenuNode& n) { return json::array({n.rid, n.id, n.kind}); }

// The keys double as the list of accepted predefined items, and the values are the default labels.
// A new entry here also needs a branch in activated(), or choosing it does nothing.
const std::map<std::string, std::string>& predefined_texts() {
  static const std::map<std::string, std::string> texts{
      {"Separator", ""},        {"Quit", "Quit"},         {"CloseWindow", "Close Window"},
      {"Minimize", "Minimize"}, {"Maximize", "Maximize"}, {"Fullscreen", "Toggle Full Screen"}};
  return texts;
}

// GTK reports a failed parse by setting the key to 0. A string such as <Control>q passes, while
// one naming no key is refused.
bool valid_accelerator(const std::string& accel) {
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accel.c_str(), &key, &mods);
  return key != 0;
}

// A rid given as a number or as [rid, ...].
std::optional<uint32_t> rid_of(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint32_t>();
  if (v.is_array() && !v.empty() && v[0].is_number_unsigned()) return v[0].get<uint32_t>();
  return std::nullopt;
}

// The menu plugin's own state; touched on the main thread only.
struct MenuState {
  PluginContext ctx;
  GtkAccelGroup* accel_group = nullptr;
  GtkWidget* app_button = nullptr;
  // A strong reference, so the menu behind the header button stays alive after the page has closed
  // its resource.
  std::shared_ptr<MenuNode> app_menu;
};

// Made anew for each call around the shared state and the current window. It holds both by
// reference, so it must not outlive the call.
class MenuCommands {
 public:
  MenuCommands(MenuState& st, const NativeWindow& win) : st_(st), win_(win) {}

  std::expected<std::shared_ptr<MenuNode>, std::string> node(const json& args, const char* key = "rid") {
    auto it = args.find(key);
    auto rid = it == args.end() ? std::nullopt : rid_of(*it);
    if (!rid) return std::unexpected(std::string("missing argument ") + key);
    auto n = st_.ctx.resources->get<MenuNode>(*rid);
    if (!n) return std::unexpected("no menu or menu item " + std::to_string(*rid));
    return n;
  }

  std::expected<std::shared_ptr<MenuNode>, std::string> menu(const json& args, const char* key = "rid") {
    auto n = node(args, key);
    // Only the kinds Menu and Submenu get a GTK menu in build(), so this check is what lets add()
    // and popup() use the menu pointer without testing it.
    if (n && !(*n)->menu) return std::unexpected("resource " + std::to_string((*n)->rid) + " is not a menu");
    return n;
  }

  // Validates everything about the node itself before adding it to the table, so a bad kind,
  // predefined name or accelerator leaves no entry behind. The widgets are built next and the
  // children added last, since add() needs the finished GTK menu. A value of the wrong type throws
  // and is turned into an error in on_main.
  Result create(const json& args) {
    const std::string kind = args.value("kind", "");
    json opts = args.value("options", json::object());
    if (!opts.is_object()) opts = json::object();
    static const std::set<std::string> kinds{"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};
    if (!kinds.contains(kind)) return std::unexpected("unknown menu kind " + kind);
    auto n = std::make_shared<MenuNode>();
    n->kind = kind;
    n->text = opts.value("text", "");
    n->enabled = opts.value("enabled", true);
    n->checked = opts.value("checked", false);
    if (auto a = string_arg(opts, "accelerator")) n->accelerator = *a;
    if (auto i = string_arg(opts, "icon")) n->icon = *i;
    if (kind == "Predefined") {
      n->predefined = opts.value("item", "");
      auto it = predefined_texts().find(n->predefined);
      if (it == predefined_texts().end()) return std::unexpected("unknown predefined menu item " + n->predefined);
      if (n->text.empty()) n->text = it->second;
    }
    if (!n->accelerator.empty() && !valid_accelerator(n->accelerator))
      return std::unexpected("invalid accelerator: " + n->accelerator);
    if (auto items = opts.find("items"); items != opts.end() && !(kind == "Menu" || kind == "Submenu"))
      return std::unexpected(std::string("only menus and submenus hold items"));
    // The rid must exist before the id, because the fallback id is made from it: rid 7 gives
    // kz-menu-7.
    n->rid = st_.ctx.resources->add(n);
    n->id = string_arg(opts, "id").value_or("kz-menu-" + std::to_string(n->rid));
    build(n);
    if (auto items = opts.find("items"); items != opts.end())
      if (auto r = add(*n, *items, -1); !r) return r;
    return dump(ref_of(*n));
  }

  Result create_default() {
    json items = json::array();
    for (const char* p : {"Fullscreen", "Minimize", "Maximize", "Separator", "CloseWindow", "Quit"}) {
      auto r = create(json{{"kind", "Predefined"}, {"options", {{"item", p}}}});
      if (!r) return r;
      // create() answers with the text of [rid, id]; the rid is taken back out to serve as an item
      // of the menu made below.
      items.push_back(json::parse(*r)[0]);
    }
    return create(json{{"kind", "Menu"}, {"options", {{"items", items}}}});
  }

  // Works in two passes: the whole list is resolved and checked first, and only then are items
  // moved, so a bad entry leaves the menus as they were. An item already in some menu is taken out
  // of it, because a GTK widget can have only one parent.
  Result add(MenuNode& holder, const json& items, int position) {
    if (!items.is_array()) return std::unexpected(std::string("missing argument items"));
    std::vector<std::shared_ptr<MenuNode>> adding;
    for (const auto& i : items) {
      auto rid = rid_of(i);
      auto item = rid ? st_.ctx.resources->get<MenuNode>(*rid) : nullptr;
      // A node of kind Menu has no item widget and so cannot be nested; a Submenu has one.
      if (!item || !item->item) return std::unexpected("no menu item " + (rid ? std::to_string(*rid) : i.dump()));
      // Refuses the holder itself and also its ancestors. Without this the tree would contain a
      // loop, and the recursion in holds() and find() would not end.
      if (item.get() == &holder || holds(*item, holder)) return std::unexpected(std::string("a menu cannot hold itself"));
      adding.push_back(item);
    }
    for (auto& item : adding) detach(*item);
    // The position is clamped after detaching, as that may have shortened this very menu. Moving A
    // to position 3 in [A, B, C] leaves two children, so 3 becomes 2 and the result is [B, C, A].
    // A negative position appends.
    if (position < 0 || position > static_cast<int>(holder.children.size())) position = static_cast<int>(holder.children.size());
    for (auto& item : adding) {
      gtk_menu_shell_insert(GTK_MENU_SHELL(holder.menu), item->item, position);
      holder.children.insert(holder.children.begin() + position, item);
      item->parent = holder.weak_from_this();
      // Advancing keeps the given order: adding X and Y at 1 to [A, B] gives [A, X, Y, B].
      ++position;
    }
    gtk_widget_show_all(holder.menu);
    return std::string("null");
  }

  Result remove(MenuNode& holder, const json& item_arg) {
    auto rid = rid_of(item_arg);
    auto it = std::find_if(holder.children.begin(), holder.children.end(),
                           [&](const auto& c) { return rid && c->rid == *rid; });
    if (it == holder.children.end())
      return std::unexpected("item " + (rid ? std::to_string(*rid) : item_arg.dump()) + " is not in menu " + std::to_string(holder.rid));
    // Detaching erases the list entry that the iterator points to, so a separate reference keeps
    // the node alive meanwhile.
    auto keep = *it;
    detach(*keep);
    return std::string("null");
  }

  Result remove_at(MenuNode& holder, int position) {
    // A position outside the menu is not an error; the answer is null, where a successful removal
    // answers with the removed item.
    if (position < 0 || position >= static_cast<int>(holder.children.size())) return std::string("null");
    auto item = holder.children[static_cast<size_t>(position)];
    detach(*item);
    return dump(item_ref(*item));
  }

  Result items(MenuNode& holder) {
    json out = json::array();
    for (const auto& c : holder.children) out.push_back(item_ref(*c));
    return dump(out);
  }

  // Searches depth first and returns the first match, entering each submenu before moving on to
  // the next sibling. Ids are not checked for duplicates, so the order decides between equal ones.
  // No match gives null.
  json find(MenuNode& holder, const std::string& id) {
    for (const auto& c : holder.children) {
      if (c->id == id) return item_ref(*c);
      if (c->menu)
        if (json found = find(*c, id); !found.is_null()) return found;
    }
    return json();
  }

  void set_text(MenuNode& n, std::string text) {
    n.text = std::move(text);
    // An underscore marks the mnemonic, so _File is shown as File with F underlined, while the
    // stored text keeps the underscore. Separators and top-level menus have no label, and only the
    // stored text changes.
    if (n.label) gtk_label_set_text_with_mnemonic(GTK_LABEL(n.label), n.text.c_str());
  }

  void set_enabled(MenuNode& n, bool enabled) {
    n.enabled = enabled;
    if (n.item) gtk_widget_set_sensitive(n.item, enabled);
  }

  Result set_checked(MenuNode& n, bool checked) {
    if (n.kind != "Check") return std::unexpected("menu item " + n.id + " is not a check item");
    n.checked = checked;
    // Changing the state makes GTK emit activate during the call. The flag makes activated()
    // return early, so a change asked for by the page does not come back to it as a click.
    n.updating = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(n.item), checked);
    n.updating = false;
    return std::string("null");
  }

  Result set_accelerator(MenuNode& n, const std::string& accel) {
    if (!n.label) return std::unexpected("menu item " + n.id + " takes no accelerator");
    if (!accel.empty() && !valid_accelerator(accel)) return std::unexpected("invalid accelerator: " + accel);
    // The old key has to be removed while its string is still stored, because GTK wants the key
    // and modifiers again to find the binding. Otherwise the item would answer to both the old and
    // the new key.
    if (!n.accelerator.empty()) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(n.accelerator.c_str(), &key, &mods);
      if (GtkAccelGroup* group = accel_group()) gtk_widget_remove_accelerator(n.item, group, key, mods);
    }
    n.accelerator = accel;
    apply_accelerator(n);
    return std::string("null");
  }

  Result set_icon(MenuNode& n, const std::string& path) {
    if (n.kind != "Icon") return std::unexpected("menu item " + n.id + " is not an icon item");
    n.icon = path;
    apply_icon(n);
    return std::string("null");
  }

  Result set_as_app_menu(const json& args) {
    if (!win_.header) return std::unexpected(std::string("the main window has no header bar"));
    // Taken before anything changes, since the answer names the menu that was in place until now,
    // or null if there was none.
    json previous = st_.app_menu ? ref_of(*st_.app_menu) : json();
    auto rid = args.find("rid");
    if (rid == args.end() || rid->is_null()) {
      if (st_.app_button) {
        // The menu is let go before the button is removed. The removal may destroy the button, so
        // the pointer is cleared and a later call makes a new one.
        gtk_menu_button_set_popup(GTK_MENU_BUTTON(st_.app_button), nullptr);
        gtk_container_remove(GTK_CONTAINER(win_.header), st_.app_button);
        st_.app_button = nullptr;
      }
      st_.app_menu.reset();
      return dump(previous);
    }
    auto m = menu(args);
    if (!m) return std::unexpected(m.error());
    // The GTK menu of a submenu belongs to its item and opens from there, so it cannot also hang
    // on the button.
    if ((*m)->item) return std::unexpected(std::string("a submenu cannot be the application menu"));
    if (!st_.app_button) {
      st_.app_button = gtk_menu_button_new();
      gtk_button_set_image(GTK_BUTTON(st_.app_button),
                           gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
      gtk_widget_set_tooltip_text(st_.app_button, "Menu");
      gtk_header_bar_pack_end(win_.header, st_.app_button);
      gtk_widget_show_all(st_.app_button);
    }
    // A GTK menu can be attached to one widget at a time. An earlier popup() may have attached
    // this one to the window, or it may already sit on a menu button, which has to be told to give
    // it up itself.
    if (GtkWidget* attached = gtk_menu_get_attach_widget(GTK_MENU((*m)->menu))) {
      if (GTK_IS_MENU_BUTTON(attached)) gtk_menu_button_set_popup(GTK_MENU_BUTTON(attached), nullptr);
      else gtk_menu_detach(GTK_MENU((*m)->menu));
    }
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(st_.app_button), (*m)->menu);
    st_.app_menu = *m;
    return dump(previous);
  }

  // Opens the menu at a point in window coordinates: the one given in at, else the pointer's
  // position, else the top left corner. The point is a rectangle of 1x1 because the GTK call
  // anchors to a rectangle.
  Result popup(MenuNode& m, const json& args) {
    GdkWindow* gdk = win_.window ? gtk_widget_get_window(GTK_WIDGET(win_.window)) : nullptr;
    if (!gdk) return std::unexpected(std::string("the main window is not shown"));
    GdkRectangle rect{0, 0, 1, 1};
    auto at = args.find("at");
    if (at != args.end() && at->is_object()) {
      rect.x = at->value("x", 0);
      rect.y = at->value("y", 0);
    } else if (GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk))) {
      gdk_window_get_device_position(gdk, gdk_seat_get_pointer(seat), &rect.x, &rect.y, nullptr);
    }
    if (m.item) return std::unexpected(std::string("a submenu opens from its item"));
    // The menu needs a widget to belong to. One that already has it, such as the application menu
    // on its button, keeps it, as a second attachment is refused by GTK.
    if (!gtk_menu_get_attach_widget(GTK_MENU(m.menu))) gtk_menu_attach_to_widget(GTK_MENU(m.menu), GTK_WIDGET(win_.window), nullptr);
    gtk_widget_show_all(m.menu);
    // The menu grabs the pointer of the event that opened it: the current one when a click led
    // here, else a press of the seat's pointer made up for it.
    GdkEvent* trigger = gtk_get_current_event();
    if (!trigger) {
      trigger = gdk_event_new(GDK_BUTTON_PRESS);
      // Freeing the event also drops a reference on its window, so one is taken here to balance
      // it.
      trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
      trigger->button.time = GDK_CURRENT_TIME;
      if (GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk)))
        gdk_event_set_device(trigger, gdk_seat_get_pointer(seat));
    }
    gtk_menu_popup_at_rect(GTK_MENU(m.menu), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    // The current event is handed out as a copy, so it is freed just like the made-up one.
    gdk_event_free(trigger);
    return std::string("null");
  }

 private:
  // Looks through all levels below holder. It ends because add(), the only place that links nodes,
  // refuses loops.
  bool holds(const MenuNode& holder, const MenuNode& target) {
    for (const auto& c : holder.children)
      if (c.get() == &target || holds(*c, target)) return true;
    return false;
  }

  // Takes the item out of both the GTK menu and the children list. An item without a living parent
  // is left as it is. Erasing the list entry may drop the last reference, so callers hold their
  // own to the node.
  void detach(MenuNode& item) {
    auto holder = item.parent.lock();
    item.parent.reset();
    if (!holder) return;
    if (holder->menu && gtk_widget_get_parent(item.item) == holder->menu)
      gtk_container_remove(GTK_CONTAINER(holder->menu), item.item);
    std::erase_if(holder->children, [&](const auto& c) { return c.get() == &item; });
  }

  GtkAccelGroup* accel_group() {
    // Created on first use and added to the window once, so all menus share one group. Without a
    // window it stays null, and callers skip the key binding.
    if (!st_.accel_group && win_.window) {
      st_.accel_group = gtk_accel_group_new();
      gtk_window_add_accel_group(win_.window, st_.accel_group);
    }
    return st_.accel_group;
  }

  void apply_accelerator(MenuNode& n) {
    guint key = 0;
    GdkModifierType mods{};
    if (!n.accelerator.empty()) gtk_accelerator_parse(n.accelerator.c_str(), &key, &mods);
    // A key of 0, from an empty accelerator, removes the key shown in the label. Showing it and
    // binding it are separate steps: this line only draws.
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(n.label), key, mods);
    if (key)
      if (GtkAccelGroup* group = accel_group())
        gtk_widget_add_accelerator(n.item, "activate", group, key, mods, GTK_ACCEL_VISIBLE);
  }

  static void apply_icon(MenuNode& n) {
    if (!n.image) return;
    if (n.icon.empty()) {
      gtk_image_clear(GTK_IMAGE(n.image));
      return;
    }
    // The icon is tried as a file first, scaled to fit 16x16; if loading fails, the same string is
    // taken as the name of a theme icon.
    if (GdkPixbuf* pix = gdk_pixbuf_new_from_file_at_size(n.icon.c_str(), 16, 16, nullptr)) {
      gtk_image_set_from_pixbuf(GTK_IMAGE(n.image), pix);
      // The image widget took its own reference to the pixbuf.
      g_object_unref(pix);
    } else {
      gtk_image_set_from_icon_name(GTK_IMAGE(n.image), n.icon.c_str(), GTK_ICON_SIZE_MENU);
    }
  }

  // Creates the widgets a kind needs: Menu gets only a GTK menu, Submenu a menu and an item, and
  // the others only an item. New widgets carry a floating reference, which is sunk so that the
  // node owns one. That lets an item survive being removed from one menu and inserted into
  // another.
  void build(const std::shared_ptr<MenuNode>& node) {
    MenuNode& n = *node;
    if (n.kind == "Menu" || n.kind == "Submenu") n.menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    if (n.kind == "Menu") return;
    if (n.kind == "Predefined" && n.predefined == "Separator") {
      n.item = gtk_separator_menu_item_new();
    } else {
      n.item = n.kind == "Check" ? gtk_check_menu_item_new() : gtk_menu_item_new();
      n.label = gtk_accel_label_new("");
      gtk_label_set_use_underline(GTK_LABEL(n.label), TRUE);
      gtk_label_set_xalign(GTK_LABEL(n.label), 0.0f);
      gtk_label_set_text_with_mnemonic(GTK_LABEL(n.label), n.text.c_str());
      gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(n.label), n.item);
      if (n.kind == "Icon") {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        n.image = gtk_image_new();
        gtk_box_pack_start(GTK_BOX(box), n.image, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), n.label, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(n.item), box);
        apply_icon(n);
      } else {
        gtk_container_add(GTK_CONTAINER(n.item), n.label);
      }
      // The initial state is set before the signal is connected below, so creating a checked item
      // sends no event.
      if (n.kind == "Check") gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(n.item), n.checked);
      if (!n.accelerator.empty()) apply_accelerator(n);
      if (n.kind == "Submenu") gtk_menu_item_set_submenu(GTK_MENU_ITEM(n.item), n.menu);
      // The handler holds the node weakly: a closed resource's item does nothing.
      using Slot = std::pair<std::weak_ptr<MenuNode>, PluginContext>;
      auto on_activate = +[](GtkMenuItem*, gpointer data) {
        auto* slot = static_cast<Slot*>(data);
        if (auto node = slot->first.lock()) activated(*node, slot->second);
      };
      // GTK deletes the slot along with the signal connection, so its lifetime follows the item
      // widget and not the node.
      g_signal_connect_data(n.item, "activate", G_CALLBACK(on_activate), new Slot(node, st_.ctx),
                            [](gpointer data, GClosure*) { delete static_cast<Slot*>(data); }, GConnectFlags(0));
    }
    g_object_ref_sink(n.item);
    gtk_widget_set_sensitive(n.item, n.enabled);
    gtk_widget_show_all(n.item);
  }

  static void activated(MenuNode& n, const PluginContext& ctx) {
    // GTK also emits activate when a submenu opens, which is not a choice the page should hear
    // about.
    if (n.kind == "Submenu" || n.updating) return;
    // GTK has already toggled the item before this handler runs, so the new state is copied into
    // the node for is_checked to read.
    if (n.kind == "Check") n.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(n.item));
    // Predefined items act here and return, so no event is emitted for them. Quit needs no window;
    // the others do nothing while there is none.
    if (n.kind == "Predefined") {
      Shell* shell = ctx.shell ? ctx.shell->load() : nullptr;
      GtkWindow* w = shell ? shell->native().window : nullptr;
      if (n.predefined == "Quit") {
        if (ctx.exit) ctx.exit(0);
      } else if (w && n.predefined == "CloseWindow") {
        gtk_window_close(w);
      } else if (w && n.predefined == "Minimize") {
        gtk_window_iconify(w);
      } else if (w && n.predefined == "Maximize") {
        if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
        else gtk_window_maximize(w);
      } else if (w && n.predefined == "Fullscreen") {
        GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
        // The full-screen state is read from the GDK window, and a window that has none yet counts
        // as not full screen.
        if (g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(w);
        else gtk_window_fullscreen(w);
      }
      return;
    }
    if (ctx.emit) ctx.emit("menu://event", dump(json{{"id", n.id}}));
  }

  MenuState& st_;
  const NativeWindow& win_;
};

}  // namespace

// One MenuState is shared by all commands through the captures below, so they see the same
// application menu and accelerator group.
Plugin menu_plugin(const PluginContext& ctx) {
  auto state = std::make_shared<MenuState>();
  state->ctx = ctx;
  // Each body runs on the main thread as a whole.
  auto on_main = [state](std::function<Result(MenuCommands&, const json&)> fn) {
    return [state, fn](const json& args) -> Result {
      Result out = std::unexpected(std::string("the main window is not available"));
      auto ran = on_window(state->ctx, [&](Shell&, const NativeWindow& win) {
        MenuCommands c(*state, win);
        // Reading a value of the wrong type throws in the JSON library, for example enabled given
        // as text. Catching it here keeps it out of on_window and gives the page an error instead.
        try {
          out = fn(c, args);
        } catch (const std::exception& e) {
          out = std::unexpected(std::string("invalid arguments: ") + e.what());
        }
      });
      if (!ran) return std::unexpected(ran.error());
      return out;
    };
  };
  using Fn = std::function<Result(MenuCommands&, std::shared_ptr<MenuNode>, const json&)>;
  // Resolves rid before the body runs and passes a shared pointer, which keeps the node alive
  // through the call even if its table entry goes away.
  auto on_node = [on_main](Fn fn) {
    return on_main([fn](MenuCommands& c, const json& a) -> Result {
      auto n = c.node(a);
      if (!n) return std::unexpected(n.error());
      return fn(c, *n, a);
    });
  };
  // The same for commands that need a menu, so their bodies can rely on the GTK menu being there.
  auto on_menu = [on_main](Fn fn) {
    return on_main([fn](MenuCommands& c, const json& a) -> Result {
      auto n = c.menu(a);
      if (!n) return std::unexpected(n.error());
      return fn(c, *n, a);
    });
  };
  // Menus of the macOS menu bar, which this desktop has not: accepted, no effect.
  auto no_effect = on_menu([](MenuCommands&, std::shared_ptr<MenuNode>, const json&) -> Result { return std::string("null"); });
  using N = std::shared_ptr<MenuNode>;
  // append, prepend and insert are all add() with a different position: -1, 0 or the given one. If
  // items is missing, null is passed on and add() refuses it as no array.
  return Plugin{
      "menu",
      {cmd("new", on_main([](MenuCommands& c, const json& a) { return c.create(a); })),
       cmd("create_default", on_main([](MenuCommands& c, const json&) { return c.create_default(); })),
       cmd("append", on_menu([](MenuCommands& c, N m, const json& a) { return c.add(*m, a.value("items", json()), -1); })),
       cmd("prepend", on_menu([](MenuCommands& c, N m, const json& a) { return c.add(*m, a.value("items", json()), 0); })),
       cmd("insert", on_menu([](MenuCommands& c, N m, const json& a) {
             // Without a position the items go to the end, as with append.
             return c.add(*m, a.value("items", json()), a.value("position", -1));
           })),
       cmd("remove", on_menu([](MenuCommands& c, N m, const json& a) { return c.remove(*m, a.value("item", json())); })),
       cmd("remove_at", on_menu([](MenuCommands& c, N m, const json& a) { return c.remove_at(*m, a.value("position", -1)); })),
       cmd("items", on_menu([](MenuCommands& c, N m, const json&) { return c.items(*m); })),
       cmd("get", on_menu([](MenuCommands& c, N m, const json& a) -> Result { return dump(c.find(*m, a.value("id", ""))); })),
       cmd("text", on_node([](MenuCommands&, N n, const json&) -> Result { return dump(n->text); })),
       cmd("set_text", on_node([](MenuCommands& c, N n, const json& a) -> Result {
             c.set_text(*n, a.value("text", ""));
             return std::string("null");
           })),
       cmd("is_enabled", on_node([](MenuCommands&, N n, const json&) -> Result { return n->enabled ? "true" : "false"; })),
       cmd("set_enabled", on_node([](MenuCommands& c, N n, const json& a) -> Result {
             c.set_enabled(*n, a.value("enabled", true));
             return std::string("null");
           })),
       cmd("is_checked", on_node([](MenuCommands&, N n, const json&) -> Result { return n->checked ? "true" : "false"; })),
       cmd("set_checked", on_node([](MenuCommands& c, N n, const json& a) { return c.set_checked(*n, a.value("checked", false)); })),
       cmd("set_accelerator", on_node([](MenuCommands& c, N n, const json& a) {
             // With no accelerator given, the empty string is passed on, which removes the current
             // one.
             return c.set_accelerator(*n, string_arg(a, "accelerator").value_or(""));
           })),
       cmd("set_icon", on_node([](MenuCommands& c, N n, const json& a) { return c.set_icon(*n, string_arg(a, "icon").value_or("")); })),
       cmd("set_as_app_menu", on_main([](MenuCommands& c, const json& a) { return c.set_as_app_menu(a); })),
       cmd("set_as_window_menu", on_main([](MenuCommands& c, const json& a) { return c.set_as_app_menu(a); })),
       cmd("set_as_help_menu_for_nsapp", no_effect),
       cmd("set_as_windows_menu_for_nsapp", no_effect),
       cmd("popup", on_menu([](MenuCommands& c, N m, const json& a) { return c.popup(*m, a); }))}};
}

}  // namespace kz::shell
