// Test fixture: the shell's real window under a private X server, with the plugins a test
// gives it, driven through the page's own bridge.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "desktop-shell/assets.hpp"
#include "desktop-shell/plugins.hpp"
#include "desktop-shell/shell.hpp"
#include "desktop-shell/testing/xvfb.hpp"
#include "test-support/env.hpp"

std::span<const kz::shell::EmbeddedAsset> kz_test_web_assets();

namespace kz::shell::plugin_testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

// One X server for the whole process: GTK keeps the first display it opens.
inline testing::XvfbServer& process_xvfb() {
  static auto* server = new testing::XvfbServer();
  static const bool cleanup = [] {
    std::atexit([] { delete server; });
    return true;
  }();
  (void)cleanup;
  return *server;
}

class PluginWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!process_xvfb().ok()) GTEST_SKIP() << process_xvfb().error();
    home_ = fs::canonical(tmp_.path()) / "home";
    outside_ = fs::canonical(tmp_.path()) / "outside";
    fs::create_directories(home_);
    fs::create_directories(outside_);
    ctx_.home_dir = home_;
    ctx_.data_dir = fs::canonical(tmp_.path()) / "appdata";
    ctx_.cache_dir = home_ / ".cache" / "app";
    ctx_.log_dir = ctx_.data_dir / "logs";
    fs::create_directories(ctx_.data_dir);
  }

  ShellOptions options(std::vector<Plugin> plugins) {
    ShellOptions o;
    o.page_assets = [table = AssetTable(kz_test_web_assets())](std::string_view path) -> std::optional<SchemeResponse> {
      auto a = table.find(path);
      if (!a) return std::nullopt;
      return SchemeResponse{200, a->mime, std::move(a->body), {}};
    };
    o.plugins = std::move(plugins);
    return o;
  }

  // Opens the window with `o`, runs `scenario` once the page has loaded, then closes it.
  void drive(ShellOptions o, const std::function<void(Shell&)>& scenario) {
    auto shell = Shell::create(std::move(o));
    ASSERT_TRUE(shell) << shell.error();
    ctx_.shell->store(shell->get());
    EXPECT_TRUE(testing::drive(**shell, scenario)) << "the page did not load";
    ctx_.shell->store(nullptr);
  }

  // Calls plugin:<plugin>|<command> from the page: {"ok": answer} or {"err": rejection}.
  static json invoke(Shell& s, const std::string& plugin, const std::string& command, const json& args = json::object()) {
    auto r = s.call_page("try { return {ok: await window.__KZ__.invoke(" + json("plugin:" + plugin + "|" + command).dump() +
                         ", " + args.dump() + ")}; } catch (e) { return {err: e}; }");
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? json::parse(*r) : json();
  }
  static json ok(const json& v) { return json{{"ok", v}}; }
  static json err(const json& v) { return json{{"err", v}}; }

  // Waits (generously) until `done` holds.
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return done();
  }

  kz::testing::TempDir tmp_;
  fs::path home_;
  fs::path outside_;
  PluginContext ctx_;
};

}  // namespace kz::shell::plugin_testing
