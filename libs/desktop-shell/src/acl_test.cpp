#include "desktop-shell/acl.hpp"

#include <gtest/gtest.h>

namespace kz::shell {
namespace {

TEST(AclTest, ParsesPluginCommandNames) {
  auto p = parse_plugin_command("plugin:store|get");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->plugin, "store");
  EXPECT_EQ(p->command, "get");
  EXPECT_FALSE(parse_plugin_command("list_medias"));
  auto bare = parse_plugin_command("plugin:store");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->command, "");
}

TEST(AclTest, MainWindowPermissionTable) {
  struct Case {
    const char* plugin;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {"store", "get", true},           {"store", "set", true},        {"fs", "read_text_file", true},
      {"fs", "write_file", false},      {"fs", "remove", false},       {"process", "exit", true},
      {"window", "is_maximized", true}, {"window", "close", false},    {"window", "start_dragging", true},
      {"opener", "open_url", true},     {"shell", "execute", false},   {"os", "platform", true},
      {"deep-link", "get_current", true}, {"deep-link", "register", false}, {"event", "listen", true},
      {"log", "log", true},             {"updater", "install", true},  {"nonexistent", "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(main_window_allows(c.plugin, c.command), c.allowed) << c.plugin << "|" << c.command;
  EXPECT_EQ(acl_refusal("plugin:fs|write_file"), "Command plugin:fs|write_file not allowed by ACL");
}

}  // namespace
}  // namespace kz::shell
