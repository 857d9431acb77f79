// One start of the application in the test's own process, as the window makes it (session
// workers on, the first view shown at once), for the tests of what a start takes up again.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bootstrap.hpp"
#include "app_state/app_paths.hpp"
#include "app-support/run_events.hpp"
#include "app-support/runtime.hpp"
#include "commands/bodies.hpp"
#include "ipc/invoke.hpp"
#include "media_lib/database.hpp"
#include "media_lib/sync/revision.hpp"
#include "platform/keychain_fake.hpp"
#include "platform/session_events.hpp"

namespace kz::commands::app_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One start of the application under $HOME, as the window makes it (session workers on).
struct Start {
  explicit Start(std::shared_ptr<app_support::Runtime> runtime) {
    media_lib::test_hooks::reset_process_identity_and_clock();
    host.states = states;
    host.runtime = std::move(runtime);
    host.keychain = std::make_shared<platform::FakeKeychain>();
    host.session_events = std::make_shared<platform::FakeSessionEvents>();
    host.host_name = std::optional<std::string>("test-host");
  }
  ~Start() {
    if (auto services = states->get<app_support::RunServices>()) app_support::shutdown_background_workers(*services);
  }

  Answer call(const std::string& command, const Json& args) {
    if (!dispatcher) {
      dispatcher = std::make_unique<Dispatcher>(states);
      register_available_bodies(*dispatcher);
    }
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    dispatcher->dispatch_text(command, args.dump(), [promise](Answer a) { promise->set_value(std::move(a)); });
    EXPECT_EQ(answered.wait_for(5min), std::future_status::ready) << command;
    return answered.get();
  }

  // How many live items have a cover whose file exists, and how many live items there are.
  std::pair<int64_t, int64_t> covers() {
    auto db = states->get<media_lib::Database>();
    auto paths = states->get<app::AppPaths>();
    auto rows = db->with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::pair<int64_t, int64_t>> {
      auto stmt = conn.prepare(
          "SELECT COALESCE(r.thumb_rel, c.thumb_rel, '') FROM assets a JOIN asset_resources r ON r.id = "
          "a.master_resource_id LEFT JOIN contents c ON c.id = r.content_id WHERE a.deleted_hlc IS NULL");
      if (!stmt) return std::unexpected(stmt.error());
      std::pair<int64_t, int64_t> out{0, 0};
      for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        ++out.second;
        const std::string rel = stmt->column_string(0);
        std::error_code ec;
        if (!rel.empty() && fs::is_regular_file(paths->thumbnails_dir / rel, ec)) ++out.first;
      }
    });
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
    return rows ? *rows : std::pair<int64_t, int64_t>{-1, -1};
  }

  // Waits, with a generous deadline, until every live item has its cover.
  bool wait_for_every_cover(int64_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + 3min;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto [made, items] = covers();
      if (items == expected && made == expected) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::shared_ptr<app::StateRegistry> states = std::make_shared<app::StateRegistry>();
  app::BootstrapHost host;
  std::unique_ptr<Dispatcher> dispatcher;
};

}  // namespace kz::commands::app_testing
