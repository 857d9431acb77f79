// The objects behind the menu and tray plugins, held in the shared resource table. Their
// widgets are touched on the GTK main thread only; dropping the last hold on one (from any
// thread) releases its widgets there.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktop-shell/resources.hpp"

typedef struct _AppIndicator AppIndicator;

namespace kz::shell {

// Releases GObjects on the main thread (at once when already there).
void unref_on_main(std::vector<gpointer> objects);

struct MenuNode final : Resource, std::enable_shared_from_this<MenuNode> {
  uint32_t rid = 0;
  std::string id;
  std::string kind;        // Menu, Submenu, MenuItem, Check, Icon, Predefined
  std::string predefined;  // for Predefined
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::string icon;
  GtkWidget* item = nullptr;   // the menu item (none for a Menu); one reference held
  GtkWidget* menu = nullptr;   // the GtkMenu of a Menu or Submenu; one reference held
  GtkWidget* label = nullptr;  // the item's GtkAccelLabel
  GtkWidget* image = nullptr;  // Icon items
  std::vector<std::shared_ptr<MenuNode>> children;
  std::weak_ptr<MenuNode> parent;
  bool updating = false;  // a check toggled by a command, not by the user

  ~MenuNode() override;
};

struct TrayIcon final : Resource {
  uint32_t rid = 0;
  std::string id;
  AppIndicator* indicator = nullptr;
  std::shared_ptr<MenuNode> menu;
  GtkWidget* empty_menu = nullptr;  // hosts show no item without some menu
  std::string icon;
  std::string tooltip;

  ~TrayIcon() override;
};

}  // namespace kz::shell
