// Start-up end to end in the test process: real folders under a temporary home, a real
// library database, the real runtime and task manager; the keychain and the session notices
// are the platform layer's fakes.
#include "app/bootstrap.hpp"
#include "e2e/recovery_session.hpp"
#include "e2e_player/player_manager.hpp"
#include "e2e_player/player_streams.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "app_state/active_session.hpp"
#include "app_state/client_identity.hpp"
#include "app_state/managed_state.hpp"
#include "app_state/vault_settings.hpp"
#include "app-support/app_version.hpp"
#include "app-support/event_bus.hpp"
#include "app-support/first_view.hpp"
#include "app-support/run_events.hpp"
#include "app-support/runtime.hpp"
#include "e2e-core/session.hpp"
#include "e2e-vault-multi/config.hpp"
#include "e2e-vault-multi/workspace.hpp"
#include "fs-support-testing/files.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_query_service.hpp"
#include "media_lib/sync/revision.hpp"
#include "platform/child_process.hpp"
#include "platform/keychain_fake.hpp"
#include "platform/session_events.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"
#include "test-support/eventually.hpp"

namespace kz::app {
namespace {

namespace fs = std::filesystem;
using obs::Level;

// Test key only; the application's key comes from its configuration.
constexpr const char* kOtherKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::string slurp(const fs::path& p) { return fs_support::testing::read_file(p); }
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  fs_support::testing::write_plain_file(p, text);
}

// One start of the application.
struct Start {
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  std::shared_ptr<platform::FakeSessionEvents> events = std::make_shared<platform::FakeSessionEvents>();
  BootstrapHost host;
  std::vector<std::string> locks;  // reasons the vault lock was asked for
  std::mutex locks_mutex;

  Start(std::shared_ptr<app_support::Runtime> runtime, std::shared_ptr<platform::Keychain> keychain) {
    host.states = states;
    host.runtime = std::move(runtime);
    host.keychain = std::move(keychain);
    host.session_events = events;
    host.host_name = std::optional<std::string>("test-host");
    host.seams.lock_all_vaults = [this](StateRegistry&, std::string_view reason) {
      std::lock_guard lock(locks_mutex);
      locks.emplace_back(reason);
    };
  }
  ~Start() { stop(); }

  std::expected<void, std::string> run() {
    media_lib::test_hooks::reset_process_identity_and_clock();
    return bootstrap_app(host);
  }
  void stop() {
    if (auto services = states->get<app_support::RunServices>()) app_support::shutdown_background_workers(*services);
  }
  std::vector<std::string> workers() const {
    auto tasks = states->get<app_support::TaskManager>();
    return tasks ? tasks->names() : std::vector<std::string>{};
  }
};

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override { media_lib::test_hooks::reset_process_identity_and_clock(); }
  void TearDown() override {
    // What a start left running on the runtime (the look for covers left to make, once the
    // first view is shown) ends before the process's identity goes: the runtime joins its threads.
    runtime_.reset();
    media_lib::test_hooks::reset_process_identity_and_clock();
  }

  std::unique_ptr<Start> start() { return std::make_unique<Start>(runtime_, keychain_); }
  AppPaths paths() const { return AppPaths::build(home_ / "data" / "com.quorvan.kelmozib", home_ / "cache" / "com.quorvan.kelmozib"); }
  // Whether the library of the starts before is closed: its last connection, which may close on a
  // pool thread just after its start is gone, folds its log into data.db and removes it. Until
  // then the file is not as the next start finds it (and a backup would take the log too).
  bool database_closed() const {
    const fs::path log_file = paths().database_file.string() + "-wal";
    return kz::testing::eventually_holds([&] { return !fs::exists(log_file); });
  }

  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(paths().db_backups_dir, ec)) out.push_back(e.path());
    return out;
  }

  testing::TempDir home_;
  testing::ScopedEnv env_home_{"HOME", home_.path().string()};
  testing::ScopedEnv env_data_{"XDG_DATA_HOME", (home_ / "data").string()};
  testing::ScopedEnv env_cache_{"XDG_CACHE_HOME", (home_ / "cache").string()};
  testing::ScopedEnv env_key_{kDatabaseKeyEnv, std::nullopt};
  std::shared_ptr<app_support::Runtime> runtime_ = std::make_shared<app_support::Runtime>();
  std::shared_ptr<platform::FakeKeychain> keychain_ = std::make_shared<platform::FakeKeychain>();
};

const std::regex kReadyLine(R"(\[bootstrap\] ready in [0-9]+(\.[0-9]+)?(s|ms|µs|ns); background workers registered: (.*))");

TEST_F(BootstrapTest, FreshHomeComesUpWithItsFilesStateAndWorkers) {
  testing::LogCapture logs;
  const obs::Level level = obs::max_level();
  obs::set_max_level(Level::Debug);
  auto s = start();
  ASSERT_TRUE(s->run());
  const AppPaths p = paths();

  for (const fs::path& f : {p.data_dir, p.database_file, p.installation_file, p.app_version_file,
                            p.client_identity_file, p.file_name_config_file}) {
    EXPECT_TRUE(fs::exists(f)) << f;
  }
  // The cache folder is made private and holds nothing yet; no backup of a database that did not
  // exist.
  EXPECT_TRUE(fs::is_directory(p.cache_dir));
  EXPECT_TRUE(fs::is_empty(p.cache_dir));
  EXPECT_EQ(fs::status(p.cache_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(backups().empty());

  const auto& st = *s->states;
  EXPECT_EQ(*st.get<AppPaths>(), p);
  ASSERT_TRUE(st.get<StartupFailureState>());
  EXPECT_FALSE(st.get<StartupFailureState>()->failure);
  ASSERT_TRUE(st.get<media_lib::ActiveLibrary>());
  EXPECT_EQ(st.get<media_lib::ActiveLibrary>()->get(), "default");
  EXPECT_TRUE(st.get<media_lib::Database>());
  EXPECT_TRUE(st.get<e2e_core::SessionStore>());
  ASSERT_TRUE(st.get<media_lib::SemanticSearch>());
  EXPECT_TRUE(st.get<media_lib::SemanticSearch>()->rank);  // ranks through the managed semantic search
  EXPECT_TRUE(st.get<FileNameConfigStore>());
  EXPECT_TRUE(st.get<AutoLockStore>());
  EXPECT_TRUE(st.get<e2e_vault::EphemeralStore>());
  EXPECT_FALSE(st.get<e2e_vault::EphemeralStore>()->contains("any-session"));
  ASSERT_TRUE(st.get<e2e_player::PlayerManager>());
  EXPECT_EQ(st.get<e2e_player::PlayerManager>()->size(), 0u);
  ASSERT_TRUE(st.get<e2e::RecoverySessionSlot>());
  EXPECT_TRUE(st.get<e2e::RecoverySessionSlot>()->empty());
  EXPECT_EQ(e2e_vault::multi_vault_config().slot_count, 16u);
  EXPECT_EQ(e2e_vault::multi_vault_config().current_version, 5u);
  EXPECT_TRUE(st.get<app_support::WorldGate>());
  ASSERT_TRUE(st.get<ClientIdentity>());
  EXPECT_EQ(slurp(p.client_identity_file), client_identity_file_text(st.get<ClientIdentity>()->machine_id));
  EXPECT_TRUE(s->events->started());

  const std::string start_line = "[bootstrap] start; app_data_dir=" + p.data_dir.string();
  const std::string first_launch = "[upgrade] first launch on 1.3.0 (no prior version recorded)";
  EXPECT_TRUE(logs.contains(start_line));
  EXPECT_TRUE(logs.contains(first_launch));
  EXPECT_TRUE(logs.contains("[bootstrap] opening library default"));
  EXPECT_TRUE(logs.contains("[bootstrap] app-state stores managed"));
  // No window here: no bus was made, so the dispatcher is not started and says so.
  EXPECT_TRUE(logs.contains("[event-bus] BusState is not managed; dispatcher not started"));
  std::vector<std::string> ready;
  std::smatch m;
  for (const auto& msg : logs.messages()) {
    if (std::regex_match(msg, m, kReadyLine)) ready.push_back(m[3]);
  }
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], "[\"maintenance-events\", \"media-sync\", \"volume-watch\"]");
  EXPECT_EQ(s->workers(), (std::vector<std::string>{"maintenance-events", "media-sync", "volume-watch"}));
  EXPECT_LT(logs.index_of(start_line), logs.index_of(first_launch));
  obs::set_max_level(level);
}

// Thumbnails and frames show what a user keeps: a cache folder an earlier version left open to
// others becomes the user's alone, like the data folder.
TEST_F(BootstrapTest, AnOpenCacheFolderBecomesPrivate) {
  const AppPaths p = paths();
  fs::create_directories(p.cache_dir / "thumbnails");
  fs::permissions(p.cache_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  auto s = start();
  ASSERT_TRUE(s->run());
  EXPECT_EQ(fs::status(p.cache_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_directory(p.cache_dir / "thumbnails"));
}

// A keychain whose every call waits until the test lets it answer: the Secret Service while
// its unlock (or new-keyring) prompt is open.
class PromptingKeychain : public platform::FakeKeychain {
 public:
  platform::KeychainResult<void> store(const platform::KeychainEntry& entry, std::span<const uint8_t> data) override {
    answered_.wait();
    return FakeKeychain::store(entry, data);
  }
  platform::KeychainResult<std::optional<std::vector<uint8_t>>> load_bytes(
      const platform::KeychainEntry& entry) override {
    answered_.wait();
    return FakeKeychain::load_bytes(entry);
  }
  void answer() { answer_.set_value(); }

 private:
  std::promise<void> answer_;
  std::shared_future<void> answered_ = answer_.get_future().share();
};

// A keyring that must ask the user (locked, or not made yet) is never waited on by start-up, so
// the window shows at once: the identity comes from its file, and the keyring gets it once the
// prompt is answered.
TEST_F(BootstrapTest, AKeyringThatMustAskDoesNotHoldUpStartUp) {
  auto prompting = std::make_shared<PromptingKeychain>();
  auto s = std::make_unique<Start>(runtime_, prompting);
  s->host.seams.keychain_needs_unlock = [] { return true; };
  auto started = std::async(std::launch::async, [&] { return s->run(); });
  const bool returned = started.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  prompting->answer();
  ASSERT_TRUE(returned) << "start-up waited for the keyring's prompt";
  ASSERT_TRUE(started.get());
  ASSERT_TRUE(s->states->get<ClientIdentity>());
  const std::string id = s->states->get<ClientIdentity>()->machine_id;
  EXPECT_EQ(slurp(paths().client_identity_file), client_identity_file_text(id));
  // Once answered, the keyring holds the same id.
  bool stored = false;
  for (int i = 0; i < 1200 && !stored; ++i) {
    stored = prompting->raw(client_identity_keychain_entry()) == id;
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(stored);
}

TEST_F(BootstrapTest, MediaListsSeeTheOpenVaultThroughTheActiveSession) {
  auto s = start();
  ASSERT_TRUE(s->run());
  auto sessions = s->states->get<e2e_core::SessionStore>();
  auto active = s->states->get<ActiveSessionSlot>();
  auto view = s->states->get<media_lib::VaultSessionView>();
  ASSERT_TRUE(sessions && active && view);

  // No open vault: public rows only.
  EXPECT_EQ(media_lib::vault_filter_for_session(*view).kind, media_lib::VaultFilter::Kind::PublicOnly);

  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  auto session = sessions->open_session("vault-a", 1, 1800, e2e_core::SecretBytes(key));
  ASSERT_TRUE(session);
  active->set(session->id);
  const auto filter = media_lib::vault_filter_for_session(*view);
  ASSERT_EQ(filter.kind, media_lib::VaultFilter::Kind::PublicAndVault);
  const auto expected = e2e_core::scope_tag_for_key(key);
  EXPECT_TRUE(std::equal(filter.tag.begin(), filter.tag.end(), expected.begin()));

  // Closing the session (or clearing the slot) hides the vault again.
  sessions->close_session(session->id);
  EXPECT_EQ(media_lib::vault_filter_for_session(*view).kind, media_lib::VaultFilter::Kind::PublicOnly);
  active->clear();
  EXPECT_EQ(media_lib::vault_filter_for_session(*view).kind, media_lib::VaultFilter::Kind::PublicOnly);
}

TEST_F(BootstrapTest, WithTheBusTheDispatcherIsTheFirstWorker) {
  testing::LogCapture logs;
  auto s = start();
  s->states->manage(app_support::make_bus_state());
  ASSERT_TRUE(setup_app(s->host));
  EXPECT_EQ(s->workers(), (std::vector<std::string>{"event-bus", "maintenance-events", "media-sync", "volume-watch", "e2e-cleanup", "e2e-thumbs",
                                                    "vault-idle-lock", "video-frames", "semantic-index"}));
  EXPECT_TRUE(fs::is_directory(paths().data_dir / "logs"));
  bool found = false;
  for (const auto& msg : logs.messages()) {
    found = found || (msg.starts_with("[bootstrap] ready in ") &&
                      msg.ends_with("; background workers registered: [\"event-bus\", \"maintenance-events\", \"media-sync\", \"volume-watch\", "
                                    "\"e2e-cleanup\", \"e2e-thumbs\", \"vault-idle-lock\", \"video-frames\", \"semantic-index\"]"));
  }
  EXPECT_TRUE(found);
}

// The library pass, the cover and frame backfills and indexing wait for the window's first
// listing; the other workers start at once.
TEST_F(BootstrapTest, WorkThePersonDoesNotWaitForStartsAfterTheFirstView) {
  auto s = start();
  auto view = std::make_shared<app_support::FirstView>();
  s->host.first_view = view;
  s->host.first_view_wait = std::chrono::hours(1);
  struct Body {
    std::atomic<int> runs{0};
    std::promise<void> ran;
    BootstrapSeams::WorkerHook hook() {
      return [this](StateRegistry&, const AppPaths&) -> app_support::TaskManager::Worker {
        return [this](const app_support::CancellationToken&) {
          if (runs++ == 0) ran.set_value();
        };
      };
    }
  };
  Body sync, thumbs, frames, index, cleanup;
  s->host.seams.media_sync = sync.hook();
  s->host.seams.e2e_thumbs = thumbs.hook();
  s->host.seams.video_frames = frames.hook();
  s->host.seams.semantic_index = index.hook();
  s->host.seams.e2e_cleanup = cleanup.hook();
  ASSERT_TRUE(s->run());
  cleanup.ran.get_future().wait();  // not held back
  for (Body* deferred : {&sync, &thumbs, &frames, &index}) EXPECT_EQ(deferred->runs.load(), 0);
  view->shown();
  for (Body* deferred : {&sync, &thumbs, &frames, &index}) {
    deferred->ran.get_future().wait();
    EXPECT_EQ(deferred->runs.load(), 1);
  }
}

TEST_F(BootstrapTest, SecondStartReusesEverythingAndAnUpgradeMakesOneBackup) {
  std::string machine_id, installation;
  {
    auto s = start();
    s->host.version = "1.2.0";
    ASSERT_TRUE(s->run());
    machine_id = s->states->get<ClientIdentity>()->machine_id;
    installation = slurp(paths().installation_file);
  }
  ASSERT_TRUE(database_closed());
  EXPECT_TRUE(backups().empty());
  {
    testing::LogCapture logs;
    auto s = start();
    ASSERT_TRUE(s->run());
    EXPECT_TRUE(logs.contains("[upgrade] running migrations for 1.2.0 -> 1.3.0"));
    ASSERT_EQ(backups().size(), 1u);
    EXPECT_NE(backups()[0].filename().string().find("1.2.0-to-1.3.0"), std::string::npos) << backups()[0];
    EXPECT_FALSE(s->states->get<StartupFailureState>()->failure);
  }
  ASSERT_TRUE(database_closed());
  {
    testing::LogCapture logs;
    auto s = start();
    ASSERT_TRUE(s->run());
    for (const auto& msg : logs.messages()) EXPECT_FALSE(msg.starts_with("[upgrade]")) << msg;
    EXPECT_EQ(backups().size(), 1u);
    EXPECT_EQ(s->states->get<ClientIdentity>()->machine_id, machine_id);
    EXPECT_EQ(slurp(paths().installation_file), installation);
    auto loaded = app_support::load_app_version(paths().app_version_file);
    ASSERT_TRUE(loaded.record);
    EXPECT_EQ(loaded.record->last_version, "1.3.0");
  }
}

TEST_F(BootstrapTest, ADatabaseThatCannotBeOpenedBecomesTheStartupFailure) {
  std::weak_ptr<media_lib::Database> first_database;
  {
    auto s = start();
    ASSERT_TRUE(s->run());  // a good database first, for the wrong-key cases
    first_database = s->states->get<media_lib::Database>();
  }
  // The good start's database is closed before the file's contents are taken as the reference
  // (the database object counts as gone before its connections have closed).
  (void)kz::testing::eventually_holds([&] { return first_database.expired(); });
  ASSERT_TRUE(first_database.expired() && database_closed()) << "the first start's database was never closed";
  struct Case {
    std::string name;
    std::optional<std::string> garbage;  // replaces data.db
    std::optional<std::string> key;      // KELMO_ZIB_DATABASE_KEY
    std::string error_prefix;
    bool key_refused;  // the key opens no database in the file
  };
  const std::vector<Case> cases = {
      {"another key", std::nullopt, kOtherKey, "Failed to initialize database: file is not a database", true},
      {"malformed key", std::nullopt, "not-a-key", "the database key from ", false},
      {"garbage file", std::string(4096, 'z'), std::nullopt, "Failed to initialize database: file is not a database",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.garbage) write_text(paths().database_file, *c.garbage);
    testing::ScopedEnv key(kDatabaseKeyEnv, c.key);
    const std::string before = slurp(paths().database_file);
    testing::LogCapture logs;
    auto s = start();
    ASSERT_TRUE(s->run());  // a failure to open is not an error of bootstrap
    auto failure = s->states->get<StartupFailureState>();
    ASSERT_TRUE(failure && failure->failure);
    EXPECT_TRUE(failure->failure->error.starts_with(c.error_prefix)) << failure->failure->error;
    EXPECT_EQ(failure->failure->error.find("PRAGMA"), std::string::npos) << failure->failure->error;
    EXPECT_EQ(failure->failure->backup_dir, paths().db_backups_dir.string());
    if (c.key) {
      EXPECT_EQ(failure->failure->error.find(*c.key), std::string::npos);
    }
    EXPECT_TRUE(logs.contains("[bootstrap] the library database could not be upgraded: " + failure->failure->error));
    EXPECT_EQ(failure->failure->key_refused, c.key_refused);
    EXPECT_EQ(logs.contains("[bootstrap] The library could not be opened: the database key is wrong or the file is damaged."), c.key_refused);
    EXPECT_FALSE(s->states->get<media_lib::Database>());
    EXPECT_FALSE(s->states->get<media_lib::ActiveLibrary>());
    EXPECT_TRUE(s->workers().empty());
    EXPECT_FALSE(s->events->started());
    for (const auto& msg : logs.messages()) EXPECT_FALSE(msg.starts_with("[bootstrap] ready in")) << msg;
    EXPECT_EQ(slurp(paths().database_file), before);
    // The commands that report the failure still find the paths and the second stage.
    EXPECT_TRUE(s->states->get<AppPaths>());
    EXPECT_TRUE(s->states->get<ClientIdentity>());
  }
}

// A database that does not open records no version, so every later start decides on a backup
// again; the folder holds one copy of that database however often the start is tried.
TEST_F(BootstrapTest, StartsThatKeepFailingToOpenTheDatabaseKeepOneBackup) {
  fs::create_directories(paths().data_dir);
  write_text(paths().database_file, std::string(8192, 'q'));
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE(attempt);
    auto s = start();
    ASSERT_TRUE(s->run());
    auto failure = s->states->get<StartupFailureState>();
    ASSERT_TRUE(failure && failure->failure);
    ASSERT_EQ(backups().size(), 1u);
    EXPECT_EQ(slurp(backups()[0]), std::string(8192, 'q'));
  }
  // Five copies in all once the database does change between failed starts.
  for (int change = 0; change < 7; ++change) {
    write_text(paths().database_file, std::string(8192, static_cast<char>('a' + change)));
    auto s = start();
    ASSERT_TRUE(s->run());
    EXPECT_LE(backups().size(), 5u);
  }
  EXPECT_EQ(backups().size(), 5u);
}

TEST_F(BootstrapTest, UnresolvableFoldersEndStartUp) {
  auto s = start();
  s->host.resolve_data_dir = [] { return std::expected<fs::path, std::string>(std::unexpected("no home")); };
  EXPECT_EQ(s->run().error(), "failed to resolve app data dir: no home");
  auto t = start();
  t->host.resolve_cache_dir = [] { return std::expected<fs::path, std::string>(std::unexpected("no cache")); };
  EXPECT_EQ(t->run().error(), "failed to resolve app cache dir: no cache");
  EXPECT_FALSE(t->states->get<AppPaths>());
}

TEST_F(BootstrapTest, SleepAndScreenLockNoticesLockTheVaultsWhenTheSettingsSaySo) {
  auto s = start();
  ASSERT_TRUE(s->run());
  s->events->fire(platform::SessionNotice::Sleep);
  s->events->fire(platform::SessionNotice::SessionInactive);
  s->events->fire(platform::SessionNotice::ScreenLocked);
  EXPECT_EQ(s->locks, (std::vector<std::string>{"sleep", "screenLocked", "screenLocked"}));

  s->states->get<AutoLockStore>()->set(AutoLockConfig{false, std::nullopt, std::nullopt});
  s->events->fire(platform::SessionNotice::Sleep);
  EXPECT_EQ(s->locks.size(), 3u);
}

TEST_F(BootstrapTest, AnUnreadableRenamePlanIsDiscardedAndTheTaskRunsAgain) {
  const fs::path folder = paths().maintenance_dir / "encrypted-names";
  write_text(folder / "plan.json", "{not json");
  testing::LogCapture logs;
  auto s = start();
  std::atomic<int> runs{0};
  std::atomic<bool> had_plan{true};
  s->host.seams.encrypted_names_worker = [&](const app_support::CancellationToken&, std::optional<EncryptedNamesResume> r) {
    had_plan = r.has_value();
    ++runs;
  };
  ASSERT_TRUE(s->run());
  EXPECT_EQ(logs.find(Level::Warn, "[e2e] discarding an unreadable rename plan: ").size(), 1u);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_NE(slurp(paths().file_name_config_file).find("\"incomplete\": true"), std::string::npos);
  EXPECT_EQ(s->workers(),
            (std::vector<std::string>{"maintenance-events", "encrypted-names", "media-sync", "volume-watch"}));
  (void)kz::testing::eventually_holds([&] { return runs.load() != 0; });
  s->stop();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(had_plan.load());
  EXPECT_FALSE(s->states->get<app_support::WorldGate>()->current());
}

TEST_F(BootstrapTest, AStoredRenamePlanResumesBehindTheClosedGate) {
  const fs::path folder = paths().maintenance_dir / "encrypted-names";
  write_text(folder / "plan.json",
             R"({"kind":"encrypted-names","steps":[{"kind":"cover","from":"a","to":"b"},)"
             R"({"kind":"file","from":"/x/a","to":"/x/b","location_ids":[3]}]})");
  write_text(folder / "cursor.json", R"({"next":9})");
  auto s = start();
  std::promise<std::optional<app_support::Progress>> seen;
  std::promise<void> release;
  auto released = release.get_future().share();
  s->host.seams.encrypted_names_worker = [&, released](const app_support::CancellationToken&,
                                                       std::optional<EncryptedNamesResume> r) {
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(r->plan.steps.size(), 2u);
      EXPECT_EQ(r->state.next, 2u);  // lowered to the number of steps
    }
    seen.set_value(s->states->get<app_support::WorldGate>()->current());
    released.wait();
  };
  ASSERT_TRUE(s->run());
  auto progress = seen.get_future().get();
  ASSERT_TRUE(progress);
  EXPECT_EQ(*progress, (app_support::Progress{"encrypted-names", 2, 2}));
  release.set_value();
  s->stop();
  EXPECT_FALSE(s->states->get<app_support::WorldGate>()->current());
}

TEST_F(BootstrapTest, NoPlanAndACompletePatternRegisterNoRenameWorker) {
  auto s = start();
  bool called = false;
  s->host.seams.encrypted_names_worker = [&](const app_support::CancellationToken&, std::optional<EncryptedNamesResume>) {
    called = true;
  };
  ASSERT_TRUE(s->run());
  EXPECT_EQ(s->workers(), (std::vector<std::string>{"maintenance-events", "media-sync", "volume-watch"}));
  EXPECT_FALSE(called);
}

// A process that answers one call: the rename plan a crash left still resumes, and the commands
// find every state they use, but nothing else runs, observes or registers.
TEST_F(BootstrapTest, AOneShotStartResumesARenamePlanAndStartsNoSessionWorkers) {
  const fs::path folder = paths().maintenance_dir / "encrypted-names";
  write_text(folder / "plan.json", R"({"kind":"encrypted-names","steps":[{"kind":"cover","from":"a","to":"b"}]})");
  const std::string stored = R"({"onSleepOrScreenLock": true, "idleMinutes": null, "panicShortcut": "Nope+Q"})";
  write_text(paths().auto_lock_file, stored);
  testing::LogCapture logs;
  auto s = start();
  s->host.session_workers = false;
  std::atomic<int> resumed{0};
  s->host.seams.encrypted_names_worker = [&](const app_support::CancellationToken&,
                                             std::optional<EncryptedNamesResume> r) {
    if (r) ++resumed;
  };
  bool shortcut_asked = false;
  s->host.seams.register_panic_shortcut = [&](std::string_view) -> std::expected<void, std::string> {
    shortcut_asked = true;
    return std::unexpected(std::string("not a shortcut"));
  };
  ASSERT_TRUE(s->run());
  EXPECT_EQ(s->workers(), std::vector<std::string>{"encrypted-names"});
  bool ready_line = false;
  for (const auto& msg : logs.messages()) {
    ready_line = ready_line || (msg.starts_with("[bootstrap] ready in ") &&
                                msg.ends_with("; background workers registered: [\"encrypted-names\"]"));
  }
  EXPECT_TRUE(ready_line);
  (void)kz::testing::eventually_holds([&] { return resumed.load() != 0; });
  EXPECT_EQ(resumed.load(), 1);

  EXPECT_FALSE(s->events->started());
  s->events->fire(platform::SessionNotice::Sleep);
  EXPECT_TRUE(s->locks.empty());
  EXPECT_FALSE(shortcut_asked);
  EXPECT_EQ(slurp(paths().auto_lock_file), stored);
  for (bool managed : {s->states->contains<media_lib::Database>(), s->states->contains<ActiveSessionSlot>(),
                       s->states->contains<app_support::RunServices>(), s->states->contains<e2e_player::PlayerManager>()}) {
    EXPECT_TRUE(managed);
  }
  EXPECT_FALSE(s->states->get<StartupFailureState>()->failure);
  s->stop();
}

// A call that reads nothing of the library: every state of the second stage is there, but the
// database stays closed and what needs it (the upgrade record, a rename plan to resume) waits
// for the next start that opens it, which finds everything as it would have.
TEST_F(BootstrapTest, AStartWithoutTheLibraryLeavesItAndItsWorkToTheNextStart) {
  const fs::path folder = paths().maintenance_dir / "encrypted-names";
  const std::string plan = R"({"kind":"encrypted-names","steps":[{"kind":"cover","from":"a","to":"b"}]})";
  write_text(folder / "plan.json", plan);
  std::atomic<int> resumed{0};
  auto count_resumes = [&](const app_support::CancellationToken&, std::optional<EncryptedNamesResume> r) {
    if (r) ++resumed;
  };
  testing::LogCapture logs;
  {
    auto s = start();
    s->host.session_workers = true;  // without the library there is nothing for them to serve
    s->host.open_library = false;
    s->host.seams.encrypted_names_worker = count_resumes;
    ASSERT_TRUE(s->run());
    const AppPaths p = paths();
    for (const fs::path& f : {p.database_file, p.installation_file, p.app_version_file}) {
      EXPECT_FALSE(fs::exists(f)) << f;
    }
    EXPECT_TRUE(fs::exists(p.client_identity_file));
    EXPECT_EQ(slurp(folder / "plan.json"), plan);
    const auto& st = *s->states;
    EXPECT_FALSE(st.contains<media_lib::Database>());
    EXPECT_FALSE(st.contains<media_lib::ActiveLibrary>());
    EXPECT_FALSE(st.contains<StartupFailureState>());
    for (bool managed : {st.contains<AppPaths>(), st.contains<ClientIdentity>(), st.contains<AutoLockStore>(),
                         st.contains<FileNameConfigStore>(), st.contains<e2e_core::SessionStore>(),
                         st.contains<e2e_player::PlayerManager>(), st.contains<app_support::WorldGate>(),
                         st.contains<app_support::RunServices>()}) {
      EXPECT_TRUE(managed);
    }
    EXPECT_FALSE(st.get<app_support::WorldGate>()->current());
    EXPECT_TRUE(s->workers().empty());
    EXPECT_FALSE(s->events->started());
    std::vector<std::string> ready;
    std::smatch m;
    for (const auto& msg : logs.messages()) {
      if (std::regex_match(msg, m, kReadyLine)) ready.push_back(m[3]);
    }
    EXPECT_EQ(ready, std::vector<std::string>{"[]"});
    EXPECT_FALSE(logs.contains("[bootstrap] opening library default"));
  }
  EXPECT_EQ(resumed.load(), 0);

  auto s = start();
  s->host.session_workers = false;
  s->host.seams.encrypted_names_worker = count_resumes;
  ASSERT_TRUE(s->run());
  EXPECT_TRUE(fs::exists(paths().database_file));
  EXPECT_TRUE(fs::exists(paths().app_version_file));
  EXPECT_TRUE(s->states->contains<media_lib::Database>());
  EXPECT_FALSE(s->states->get<StartupFailureState>()->failure);
  EXPECT_EQ(s->workers(), std::vector<std::string>{"encrypted-names"});
  EXPECT_TRUE(logs.contains("[bootstrap] opening library default"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (resumed.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(resumed.load(), 1);
  s->stop();
}

// What a writer killed just before this start left (no time at all between the kill and the
// start; this process was already running when the files were written) goes at this start: the
// partial file and checkpoint of a vault copy and of a sealed cover, with the item folder left
// empty. Whether a writer is still at work is not told by the files' times.
TEST_F(BootstrapTest, LeftoversOfAKillRightBeforeTheStartGoAtThatStart) {
  const AppPaths p = paths();
  const fs::path vault_copy = p.vault_media_dir / "vault-1" / "7" / "0f0e0d0c-1.kze";
  const fs::path cover = p.thumbnails_dir / "sealed" / "ab" / "cd" / "abcd0000000000000000000000000001.jpg.kze";
  // What the encryption core writes: the growing file and its resume checkpoint beside it.
  const std::string checkpoint =
      R"({"mode":"encrypt","input_path_digest":")" + std::string(64, 'a') +
      R"(","source_size":10,"source_modified_ms":1,"vault_id":"vault-1","file_id":"file-1","plaintext_size":10,)"
      R"("chunk_size":65536,"nonce_strategy":"chunk_counter","aad_mode":"v1"})";
  std::vector<fs::path> leftovers;
  for (const fs::path& output : {vault_copy, cover}) {
    const fs::path partial(output.native() + ".partial");
    const fs::path stored(output.native() + ".partial.checkpoint.json");
    write_text(partial, "partial bytes");
    write_text(stored, checkpoint);
    leftovers.push_back(partial);
    leftovers.push_back(stored);
  }
  auto s = start();
  ASSERT_TRUE(s->run());
  for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_FALSE(fs::exists(vault_copy.parent_path())) << "the item folder left empty";
  s->stop();
}

TEST_F(BootstrapTest, APanicShortcutThePlatformRefusesIsCleared) {
  write_text(paths().auto_lock_file, R"({"onSleepOrScreenLock": true, "idleMinutes": 4, "panicShortcut": "Nope+Q"})");
  testing::LogCapture logs;
  auto s = start();
  s->host.seams.register_panic_shortcut = [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("not a shortcut"));
  };
  ASSERT_TRUE(s->run());
  EXPECT_TRUE(logs.contains("[auto-lock] panic shortcut Nope+Q not registered, cleared: not a shortcut"));
  EXPECT_EQ(load_auto_lock_config(paths().auto_lock_file), (AutoLockConfig{true, 4u, std::nullopt}));
  EXPECT_FALSE(s->states->get<AutoLockStore>()->get().panic_shortcut);
}

// Where the display has no global shortcuts (Wayland, none at all) the stored shortcut stays
// for the next session that has them.
TEST_F(BootstrapTest, APanicShortcutWithoutGlobalShortcutsIsKept) {
  const std::string stored = R"({"onSleepOrScreenLock": true, "idleMinutes": null, "panicShortcut": "<Control><Shift>l"})";
  write_text(paths().auto_lock_file, stored);
  testing::LogCapture logs;
  auto s = start();
  s->host.seams.register_panic_shortcut = [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("global shortcuts are not available on this display"));
  };
  ASSERT_TRUE(s->run());
  EXPECT_TRUE(logs.contains(
      "[auto-lock] panic shortcut <Control><Shift>l not registered, kept: global shortcuts are not available on this display"));
  EXPECT_EQ(load_auto_lock_config(paths().auto_lock_file).panic_shortcut, "<Control><Shift>l");
  EXPECT_EQ(s->states->get<AutoLockStore>()->get().panic_shortcut, "<Control><Shift>l");
}

TEST_F(BootstrapTest, KeyringProbe) {
  const fs::path keyring = paths().keyring_file;
  EXPECT_EQ(probe_keyring_version(keyring).value(), std::optional<uint32_t>());
  write_text(keyring, "KZKR");
  EXPECT_TRUE(probe_keyring_version(keyring).error().starts_with("read keyring header: "));
  write_text(keyring, std::string("ABCD\x05\0\0\0", 8));
  EXPECT_EQ(probe_keyring_version(keyring).error(), "keyring magic mismatch");
  write_text(keyring, std::string("KZKR\x04\0\0\0tail", 12));
  EXPECT_EQ(probe_keyring_version(keyring).value(), std::optional<uint32_t>(4));

  // A probe failure is a warning and start-up goes on.
  write_text(keyring, "XX");
  testing::LogCapture logs;
  auto t = start();
  ASSERT_TRUE(t->run());
  EXPECT_EQ(logs.find(Level::Warn, "[e2e] keyring version probe failed, escrow migration skipped: ").size(), 1u);
  EXPECT_EQ(slurp(keyring), "XX");
}

// A keyring file of the version-4 layout: 64-byte header, 16 slots of 572 bytes, 16 slot
// identities. Slot i is filled with the byte 0x10 + i.
std::string version4_keyring(uint16_t bitmap) {
  std::string b(64 + 16 * 572 + 16 * 16, '\0');
  b.replace(0, 4, "KZKR");
  b[4] = 4;                                         // version
  b[8] = 16;                                        // slot count
  b[10] = static_cast<char>(bitmap & 0xff);
  b[11] = static_cast<char>(bitmap >> 8);
  b[12] = 1;                                        // key-derivation suite
  b[16] = 9;                                        // recovery generation
  for (std::size_t i = 0; i < 16; ++i) {
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(64 + i * 572), 572, static_cast<char>(0x10 + i));
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(64 + 16 * 572 + i * 16), 16, static_cast<char>(0xA0 + i));
  }
  return b;
}

TEST_F(BootstrapTest, AnOldKeyringIsRewrittenInTheEscrowLayoutOnce) {
  const fs::path keyring = paths().keyring_file;
  const std::string old = version4_keyring(0x0005);
  write_text(keyring, old);
  testing::LogCapture logs;
  const obs::Level level = obs::max_level();
  obs::set_max_level(Level::Debug);
  int strips = 0;
  {
    auto s = start();
    s->host.seams.strip_legacy_ledger_keys = [&](StateRegistry&, const AppPaths&) { ++strips; };
    ASSERT_TRUE(s->run());
  }
  EXPECT_EQ(strips, 1);
  EXPECT_EQ(probe_keyring_version(keyring).value(), std::optional<uint32_t>(5));
  EXPECT_EQ(fs::file_size(keyring), 156416u);
  // The slots and the claimed ones came over unchanged; no copy of the old file is left.
  const std::string upgraded = slurp(keyring);
  EXPECT_EQ(upgraded.substr(10, 2), old.substr(10, 2));
  EXPECT_EQ(upgraded.substr(64, 16 * 572), old.substr(64, 16 * 572));
  EXPECT_FALSE(fs::exists(keyring.string() + ".v4.bak"));
  EXPECT_EQ(logs.find(Level::Debug, "[e2e] keyring upgraded to the escrow layout").size(), 1u);

  // The next start finds the escrow layout and leaves the file alone.
  {
    auto s = start();
    s->host.seams.strip_legacy_ledger_keys = [&](StateRegistry&, const AppPaths&) { ++strips; };
    ASSERT_TRUE(s->run());
  }
  EXPECT_EQ(strips, 1);
  EXPECT_EQ(slurp(keyring), upgraded);
  EXPECT_EQ(logs.find(Level::Debug, "[e2e] keyring upgraded to the escrow layout").size(), 1u);
  obs::set_max_level(level);
}

TEST_F(BootstrapTest, AnOldKeyringThatDoesNotParseIsLeftAsItIs) {
  const fs::path keyring = paths().keyring_file;
  const std::string truncated = version4_keyring(0x0001).substr(0, 5000);
  write_text(keyring, truncated);
  testing::LogCapture logs;
  auto s = start();
  ASSERT_TRUE(s->run());
  const auto warnings = logs.find(Level::Warn, "[e2e] keyring upgrade to the escrow layout failed: ");
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_EQ(slurp(keyring), truncated);
  EXPECT_TRUE(s->states->get<media_lib::Database>());  // start-up went on
}

// Quitting with a player open: the exit closes it (the player process is killed and reaped, its
// registry entry gone) and then stops the workers.
TEST_F(BootstrapTest, ExitKillsAnOpenPlayerAndStopsTheWorkers) {
  testing::LogCapture logs;
  auto s = start();
  ASSERT_TRUE(s->run());
  auto players = s->states->get<e2e_player::PlayerManager>();
  auto services = s->states->get<app_support::RunServices>();
  ASSERT_TRUE(players && services);

  const fs::path socket = home_ / "player.sock";
  auto child = platform::ChildProcess::spawn({"/usr/bin/mpv", "--no-config", "--idle=yes", "--vo=null", "--ao=null",
                                              "--input-ipc-server=" + socket.string()});
  ASSERT_TRUE(child.has_value()) << child.error();
  const pid_t pid = child->pid();
  // Up and listening: a real player, not one that has not started yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(socket)) << "mpv did not open its control socket";
  auto instance = std::make_shared<e2e_player::PlayerInstance>(e2e_player::PlayerInstance::Fields{
      .instance_id = "3f0c5b8e-6a1d-4c2e-9b7f-0d4e8a6c2b11", .session_id = "s", .media_id = 1,
      .media_name = "clip.mp4", .socket_path = socket});
  instance->set_child(std::move(*child));
  ASSERT_TRUE(players->register_instance(instance));
  // The loopback stream server the players' streams go through, listening on its thread.
  const auto port = e2e_player::ensure_player_stream_server(*players, *runtime_);
  ASSERT_TRUE(port) << port.error();
  const auto connects = [](uint16_t to) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  };
  ASSERT_TRUE(connects(*port));

  app_support::on_run_event(*services, app_support::RunEvent::Exit);

  EXPECT_EQ(players->size(), 0u);
  EXPECT_EQ(instance->status(), app_support::PlayerStatus::Closed);
  EXPECT_FALSE(instance->child_pid());
  EXPECT_NE(::kill(pid, 0), 0) << "the player process is still there";  // killed and reaped
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_TRUE(logs.contains("[task] all background workers drained"));
  // The stream server ended with the players: no task of the runtime is left working under the
  // process's exit.
  EXPECT_FALSE(connects(*port));
  EXPECT_TRUE(runtime_->wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(120)))
      << runtime_->busy_tasks() << " task(s) still running";
}

TEST(ProcessRuntime, OutlivesItsHandlesAndIsKeptNotLeaked) {
  auto runtime = make_process_runtime();
  app_support::Runtime* raw = runtime.get();
  runtime.reset();
  // Dropping the last handle destroys nothing: the runtime still runs tasks.
  EXPECT_EQ(raw->spawn([] { return 7; }).join(), 7);
  // It stays reachable, so the leak checker at exit does not report it (the executable's runs
  // under the sanitizers check that).
}

TEST(BootstrapText, DurationsAndWorkerLists) {
  using namespace std::chrono;
  EXPECT_EQ(runtime_duration_text(nanoseconds(1'204'511'000)), "1.204511s");
  EXPECT_EQ(runtime_duration_text(nanoseconds(873'200'000)), "873.2ms");
  EXPECT_EQ(runtime_duration_text(seconds(2)), "2s");
  EXPECT_EQ(runtime_duration_text(nanoseconds(15'000)), "15\u00b5s");
  EXPECT_EQ(runtime_duration_text(nanoseconds(900)), "900ns");
  EXPECT_EQ(worker_list_text({}), "[]");
  EXPECT_EQ(worker_list_text({"event-bus", "media-sync"}), "[\"event-bus\", \"media-sync\"]");
}

}  // namespace
}  // namespace kz::app

namespace kz::app {
namespace {

// The observers bootstrap installs, fed by `gdbus emit` on a private session bus that stands
// in for both buses. CTest runs this under dbus-run-session.
TEST_F(BootstrapTest, SignalsOnAPrivateBusReachTheVaultLock) {
  const char* flag = std::getenv("KZ_PRIVATE_SESSION_BUS");
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!flag || std::string(flag) != "1" || !address) {
    GTEST_SKIP() << "needs a private session bus (run under dbus-run-session with KZ_PRIVATE_SESSION_BUS=1)";
  }
  auto s = start();
  platform::SessionBusOptions options;
  options.system_bus_address = address;
  options.session_bus_address = address;
  options.logind_session_path = "/org/freedesktop/login1/session/c1";
  s->host.session_events = platform::make_session_events(options);
  ASSERT_TRUE(s->run());
  auto emit = [](const std::string& args) {
    return std::system(("gdbus emit --session " + args + " >/dev/null 2>&1").c_str());
  };
  auto wait_for = [&](size_t count) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(s->locks_mutex);
        if (s->locks.size() >= count) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  ASSERT_EQ(emit("--object-path /org/freedesktop/login1 --signal org.freedesktop.login1.Manager.PrepareForSleep true"), 0);
  ASSERT_TRUE(wait_for(1));
  ASSERT_EQ(emit("--object-path /org/freedesktop/ScreenSaver --signal org.freedesktop.ScreenSaver.ActiveChanged true"), 0);
  ASSERT_TRUE(wait_for(2));
  s->states->get<platform::SessionEvents>()->stop();
  std::lock_guard lock(s->locks_mutex);
  EXPECT_EQ(s->locks, (std::vector<std::string>{"sleep", "screenLocked"}));
}

// With "onSleepOrScreenLock" off the notices lock nothing. The watcher hands notices to the lock
// one after the other on its own thread and logs each before handing it over, so once a later
// notice is logged the earlier ones have been handled.
TEST_F(BootstrapTest, SignalsOnAPrivateBusLockNothingWhenTheSettingIsOff) {
  const char* flag = std::getenv("KZ_PRIVATE_SESSION_BUS");
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!flag || std::string(flag) != "1" || !address) {
    GTEST_SKIP() << "needs a private session bus (run under dbus-run-session with KZ_PRIVATE_SESSION_BUS=1)";
  }
  write_text(paths().auto_lock_file, R"({"onSleepOrScreenLock": false})");
  testing::LogCapture logs;
  const obs::Level level = obs::max_level();
  obs::set_max_level(Level::Debug);
  auto s = start();
  platform::SessionBusOptions options;
  options.system_bus_address = address;
  options.session_bus_address = address;
  options.logind_session_path = "/org/freedesktop/login1/session/c1";
  s->host.session_events = platform::make_session_events(options);
  ASSERT_TRUE(s->run());
  auto emit = [](const std::string& args) {
    return std::system(("gdbus emit --session " + args + " >/dev/null 2>&1").c_str());
  };
  const auto wait_count = [&](std::string_view message, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (logs.count(message) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };
  ASSERT_EQ(emit("--object-path /org/freedesktop/login1 --signal org.freedesktop.login1.Manager.PrepareForSleep true"), 0);
  ASSERT_TRUE(wait_count("[session] notice: sleep", 1));
  ASSERT_EQ(emit("--object-path /org/freedesktop/ScreenSaver --signal org.freedesktop.ScreenSaver.ActiveChanged true"), 0);
  ASSERT_TRUE(wait_count("[session] notice: screen-locked", 1));
  ASSERT_EQ(emit("--object-path /org/freedesktop/ScreenSaver --signal org.freedesktop.ScreenSaver.ActiveChanged true"), 0);
  ASSERT_TRUE(wait_count("[session] notice: screen-locked", 2));
  s->states->get<platform::SessionEvents>()->stop();
  obs::set_max_level(level);
  std::lock_guard lock(s->locks_mutex);
  EXPECT_TRUE(s->locks.empty());
}

}  // namespace
}  // namespace kz::app
