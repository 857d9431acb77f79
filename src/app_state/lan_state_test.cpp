/*
 * Tests the names derived from a host name and the loading of the device registry at start-up. The
 * naming test is a table that checks the server name, the slug and the mDNS host name for each
 * host. The registry test takes one data folder through three states in order: no file, a valid
 * file, then a file of the wrong shape.
 */
#include "app_state/lan_state.hpp"

#include <gtest/gtest.h>

#include "fs-support-testing/files.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"

namespace kz::app {
namespace {

namespace fs = std::filesystem;
using fs_support::testing::write_plain_file;
using kz::testing::LogCapture;
using kz::testing::TempDir;

TEST(LanState, NamesFromTheHostName) {
  struct Case {
    std::optional<std::string> host;
    const char* server_name;
    const char* slug;
  };
  // The display name and the slug can fall back separately: "___" stays as the server name while
  // its slug is "desktop". "mac.local." ends in a dot, so the suffix does not match; its dots
  // become "-" and the last one is trimmed, giving "mac-local".
  const Case cases[] = {
      {"Studio Mac.local", "Studio Mac", "studio-mac"},
      {"___", "___", "desktop"},
      {".local", "KelmoZib", "desktop"},
      {"B\xc3\xbcro-1", "B\xc3\xbcro-1", "b-ro-1"},
      {"mac.local.", "mac.local.", "mac-local"},
      {"  box.local.local  ", "box", "box"},
      {"a .local", "a", "a"},
      {"--Lab--PC 2--", "--Lab--PC 2--", "lab--pc-2"},
      {"", "KelmoZib", "desktop"},
      {"   ", "KelmoZib", "desktop"},
      {std::nullopt, "KelmoZib", "desktop"},
  };
  const AppPaths paths = AppPaths::build("/d", "/c");
  for (const Case& c : cases) {
    const auto config = build_lan_server_config(paths, c.host);
    EXPECT_EQ(config.server_name, c.server_name) << c.host.value_or("(none)");
    EXPECT_EQ(host_slug(clean_host_name(c.host)), c.slug) << c.host.value_or("(none)");
    EXPECT_EQ(config.mdns_host_name, std::string("kelmozib-") + c.slug + ".local.");
  }
  const auto config = build_lan_server_config(paths, "Studio Mac.local");
  EXPECT_EQ(config.mdns_host_name, "kelmozib-studio-mac.local.");
  EXPECT_EQ(config.mdns_service_type, "_kelmozib._tcp.local.");
  EXPECT_EQ(config.certificate_name, "kelmozib.lan");
  EXPECT_EQ(config.pairing_scheme, "kelmozib-pair");
  EXPECT_EQ(config.data_dir, fs::path("/d"));
  EXPECT_EQ(kWebdavDisplayName, "KelmoZib");
  EXPECT_EQ(kWebdavPreferredPort, 41520);
}

TEST(LanState, SystemHostNameIsTheNodeName) {
  auto host = system_host_name();
  ASSERT_TRUE(host);
  // The default argument asks the real machine, so the text cannot be fixed here. It is non-empty
  // even for a blank node name, as the product name steps in.
  EXPECT_FALSE(build_lan_server_config(AppPaths::build("/d", "/c")).server_name.empty());
}

TEST(LanState, StartupStateLoadsTheRegistry) {
  TempDir dir;
  const AppPaths paths = AppPaths::build(dir / "data", dir / "cache");
  LogCapture logs;
  auto fresh = load_lan_startup_state(paths, "host");
  EXPECT_EQ(fresh.registry_path, dir / "data" / "lan_devices.json");
  // A missing registry counts as a normal first start: no devices and no log record.
  EXPECT_TRUE(fresh.devices.empty());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_FALSE(fs::exists(paths.data_dir));  // nothing is created at start-up

  // The load above left the folder uncreated, so the test makes it before writing the registry.
  fs::create_directories(paths.data_dir);
  write_plain_file(fresh.registry_path,
                   R"([{"deviceId":"d1","name":"Phone","publicKeyB64":"k","status":"trusted",)"
                   R"("caps":{"canBrowse":true,"canUnlock":false,"canSync":false},"enrolledAtMs":5,"lastSeenMs":6}])");
  auto loaded = load_lan_startup_state(paths, "host");
  ASSERT_EQ(loaded.devices.size(), 1u);
  EXPECT_EQ(loaded.devices[0].name, "Phone");

  // Valid JSON, but an object where the registry is an array. The load still returns, with no
  // devices, the file is gone from its path afterwards, and one warning is logged.
  write_plain_file(fresh.registry_path, "{}");
  auto corrupt = load_lan_startup_state(paths, "host");
  EXPECT_TRUE(corrupt.devices.empty());
  EXPECT_FALSE(fs::exists(fresh.registry_path));
  EXPECT_EQ(logs.find(obs::Level::Warn, "[lan_access] failed to load device registry: parse device registry: ").size(), 1u);
}

}  // namespace
}  // namespace kz::app
