// What the command bodies and workers ask the state registry for, against the registry that
// start-up really builds. A body that asks for a state start-up never manages silently loses
// whatever it would have done with it (a cover never rendered, a runtime never used): every such
// lookup fails here. The list of lookups is not written by hand: each lookup notes its type when
// the program starts (app::asked_states), so a new one is checked as soon as it is linked in.
#include <cxxabi.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/bootstrap.hpp"
#include "app_state/managed_state.hpp"
#include "app_state/state_registry.hpp"
#include "app-support/run_events.hpp"
#include "app-support/runtime.hpp"
#include "commands/bodies.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "ipc/state_types.hpp"
#include "media_lib/sync/revision.hpp"
#include "platform/keychain_fake.hpp"
#include "platform/session_events.hpp"
#include "test-support/env.hpp"

namespace kz {
namespace e2e {
struct AppWindowActivity;
class AssetStreamLane;
struct PanicShortcut;
}  // namespace e2e
namespace app_support {
class AnalyticsService;
struct UpdateInstallGate;
}  // namespace app_support
namespace platform {
class GlobalShortcuts;
class SystemTrash;
}  // namespace platform
namespace aptabase {
class AptabaseSink;
}  // namespace aptabase
}  // namespace kz

namespace kz::commands {
namespace {

namespace fs = std::filesystem;
using app::StateRegistry;

std::string readable(std::string_view mangled) {
  int status = 0;
  char* text = abi::__cxa_demangle(std::string(mangled).c_str(), nullptr, nullptr, &status);
  std::string out = status == 0 && text ? text : std::string(mangled);
  std::free(text);
  return out;
}

// The states a lookup may find missing in the registry start-up builds, each with the reason it
// is not a fault. Everything else some code asks for must be managed.
std::map<std::type_index, std::string> states_that_may_be_missing() {
  return {
      {StateRegistry::key_of<e2e::AppWindowActivity>(), "managed by the window, which alone has one"},
      {StateRegistry::key_of<e2e::AssetStreamLane>(), "managed by the window for its media scheme"},
      {StateRegistry::key_of<app_support::UpdateInstallGate>(), "managed by the window, which alone updates"},
      {StateRegistry::key_of<platform::GlobalShortcuts>(), "managed by the window where a display has them"},
      {StateRegistry::key_of<platform::SystemTrash>(), "a host's own trash; the desktop's is used otherwise"},
      {StateRegistry::key_of<aptabase::AptabaseSink>(), "only with an analytics key configured"},
      {StateRegistry::key_of<app_support::AnalyticsService>(), "only with an analytics key configured"},
  };
}

class ManagedStatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media_lib::test_hooks::reset_process_identity_and_clock();  // one installation per start
    states_ = std::make_shared<StateRegistry>();
    app::BootstrapHost host;
    host.states = states_;
    host.runtime = runtime_;
    host.keychain = std::make_shared<platform::FakeKeychain>();
    host.session_events = std::make_shared<platform::FakeSessionEvents>();
    host.host_name = std::optional<std::string>("test-host");
    // The same steps both programs run at start (the window and `kelmozib invoke`).
    auto done = app::setup_app(host);
    ASSERT_TRUE(done) << done.error();
  }
  void TearDown() override {
    if (auto services = states_->get<app_support::RunServices>()) app_support::shutdown_background_workers(*services);
  }

  testing::TempDir home_;
  testing::ScopedEnv env_home_{"HOME", home_.path().string()};
  testing::ScopedEnv env_data_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  testing::ScopedEnv env_cache_{"XDG_CACHE_HOME", (home_.path() / "cache").string()};
  testing::ScopedEnv env_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  std::shared_ptr<app_support::Runtime> runtime_ = app::make_process_runtime();
  std::shared_ptr<StateRegistry> states_;
};

TEST_F(ManagedStatesTest, EveryStateTheCodeAsksForIsManagedByStartUp) {
  // Every body of the program, so that their lookups are part of this binary as they are of the
  // program's.
  Dispatcher dispatcher(states_);
  register_available_bodies(dispatcher);

  const auto may_be_missing = states_that_may_be_missing();
  std::set<std::string> missing;
  size_t asked = 0;
  for (const app::AskedState& state : app::asked_states()) {
    const std::string name = readable(state.name);
    if (name.find("anonymous namespace") != std::string::npos) continue;  // a test's own type
    ++asked;
    if (states_->contains(state.key) || may_be_missing.contains(state.key)) continue;
    missing.insert(name);
  }
  EXPECT_GT(asked, 40u) << "the lookups of the bodies and workers were not noted";
  EXPECT_TRUE(missing.empty()) << "asked for, never managed by start-up: " << ::testing::PrintToString(missing);

  // The runtime in particular: the bodies that render and scan use the application's.
  EXPECT_TRUE(states_->contains<app_support::Runtime>());
  EXPECT_EQ(states_->get<app_support::Runtime>().get(), runtime_.get());
}

TEST_F(ManagedStatesTest, EveryStateACommandRowNamesIsManagedByStartUp) {
  std::set<std::string> missing;
  for (const CommandRow& row : command_table()) {
    for (const StateArg& state : row.states()) {
      if (!is_managed(*states_, state.kind)) {
        missing.insert(std::string(row.name()) + ": " + std::string(app::state_kind_name(state.kind)));
      }
    }
  }
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
}

}  // namespace
}  // namespace kz::commands
