// Auto-lock: the commands, the idle rule over an injected clock, locking everything open, the
// worker and the panic shortcut, on the real session store, players and work folders.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "app-support/cancellation.hpp"
#include "app-support/event_bus.hpp"
#include "app-support/task_manager.hpp"
#include "e2e/auto_lock.hpp"
#include "e2e/sessions_test_support.hpp"
#include "platform/global_shortcut.hpp"
#include "platform/idle_time.hpp"
#include "test-support/log_capture.hpp"

namespace kz::e2e {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using std::chrono::seconds;

// Adds to the vault fixture what a lock and the setting need: the store, the event bus and a panic
// shortcut over fake global shortcuts. The tests share these pointers with the managed state, so
// they can change a fake and see the code under test react.
class AutoLock : public test::VaultStateFixture {
 protected:
  void SetUp() override {
    VaultStateFixture::SetUp();
    states_->manage(store_);
    states_->manage(bus_);
    panic_->shortcuts = shortcuts_;
    // A press runs the real lock on the fixture's registry, so the shortcut path is tested down to
    // the closed sessions and the event.
    panic_->on_press = [this] { lock_all_vaults(*states_, AutoLockReason::Shortcut); };
    states_->manage(panic_);
  }
  // The key fill also names the vault, so different fills give sessions of different vaults. A
  // failure is recorded and answered with an empty id, which lets the test go on.
  std::string open_session(uint8_t key_fill) {
    auto s = sessions_->open_session("vault-" + std::to_string(key_fill), 1, 3600, test::key_of(key_fill));
    EXPECT_TRUE(s);
    return s ? s->id : "";
  }
  // The session id is only a label here and need not belong to an open session; the lock test uses
  // that for a player that no closed session owns.
  void add_player(const std::string& id, const std::string& session) {
    players_->register_instance(
        std::make_shared<e2e_player::PlayerInstance>(e2e_player::PlayerInstance::Fields{id, session}));
  }
  // The "e2e:vault-locked" payloads posted so far.
  std::vector<std::string> lock_events() {
    std::vector<std::string> out;
    // Reading consumes the events, so a second call returns only what was posted after the first.
    // Events of other channels are taken out and dropped as well.
    for (;;) {
      auto r = receiver_.try_recv();
      if (r.kind != decltype(r)::Kind::Value) break;
      if (app_support::webview_event_channel(*r.value) == "e2e:vault-locked") {
        out.push_back(app_support::webview_event_payload(*r.value));
      }
    }
    return out;
  }
  Json config() { return ok("e2e_get_auto_lock", Json::object()); }
  std::string set_error(Json config) { return error("e2e_set_auto_lock", Json{{"config", std::move(config)}}); }
  void set(Json config) { EXPECT_TRUE(ok("e2e_set_auto_lock", Json{{"config", std::move(config)}}).is_null()); }

  std::shared_ptr<app::AutoLockStore> store_ = std::make_shared<app::AutoLockStore>();
  std::shared_ptr<app_support::BusState> bus_ = app_support::make_bus_state();
  // Subscribed while the fixture is built, before any test body can post. It must stay declared
  // after the bus, since members are initialised in order of declaration.
  app_support::BroadcastReceiver<app_support::WebviewEvent> receiver_ = app_support::subscribe(*bus_);
  std::shared_ptr<platform::FakeGlobalShortcuts> shortcuts_ = std::make_shared<platform::FakeGlobalShortcuts>();
  std::shared_ptr<PanicShortcut> panic_ = std::make_shared<PanicShortcut>();
};

TEST_F(AutoLock, CommandsReadAndChangeTheSettingOnlyWhenEveryStepSucceeds) {
  // The comparison is on the dumped text, and the ordered JSON type keeps insertion order, so the
  // order of the keys is checked along with the defaults.
  EXPECT_EQ(config().dump(), R"({"onSleepOrScreenLock":true,"idleMinutes":null,"panicShortcut":null})");

  struct Refusal {
    Json config;
    std::string expected;
  };
  // Marks the accelerator as held by someone else, which makes the third refusal below fail at
  // registration and not at parsing.
  shortcuts_->take("<Control><Alt>t");
  const Refusal refusals[] = {
      {Json{{"idleMinutes", 0}}, "idle minutes must be at least 1"},
      {Json{{"panicShortcut", ""}}, "invalid shortcut: "},
      {Json{{"panicShortcut", "<Control><Alt>t"}}, "shortcut <Control><Alt>t is already taken"},
  };
  // Each refusal has to leave no trace: no settings file and a store that still equals the
  // defaults. Because nothing changes, the cases can share one fixture.
  for (const auto& r : refusals) {
    EXPECT_EQ(set_error(r.config), r.expected) << r.config.dump();
    EXPECT_FALSE(fs::exists(paths_.auto_lock_file));
    EXPECT_EQ(store_->get(), app::AutoLockConfig{});
  }
  // A negative number is turned down as well, and only the failure is checked here, not its
  // wording.
  EXPECT_FALSE(call("e2e_set_auto_lock", Json{{"config", Json{{"idleMinutes", -1}}}}).ok);
  EXPECT_EQ(store_->get(), app::AutoLockConfig{});

  // A partial object takes the defaults for the rest; the file holds all three keys.
  set(Json{{"idleMinutes", 5}, {"panicShortcut", "<Control><Shift>l"}, {"unknown", 1}});
  EXPECT_EQ(config().dump(), R"({"onSleepOrScreenLock":true,"idleMinutes":5,"panicShortcut":"<Control><Shift>l"})");
  EXPECT_TRUE(shortcuts_->registered("<Control><Shift>l"));
  {
    // The file is read back on its own, since the command's answer comes from the store and would
    // not show a wrong file.
    std::ifstream in(paths_.auto_lock_file);
    EXPECT_EQ(Json::parse(in).dump(), R"({"onSleepOrScreenLock":true,"idleMinutes":5,"panicShortcut":"<Control><Shift>l"})");
  }
  // The same shortcut again registers nothing; another one replaces it.
  const int registrations = shortcuts_->registrations();
  set(Json{{"onSleepOrScreenLock", false}, {"idleMinutes", 5}, {"panicShortcut", "<Control><Shift>l"}});
  // Old and new shortcut are equal, so the swap returns early and the fake's registration count
  // stays where it was, although another setting changed.
  EXPECT_EQ(shortcuts_->registrations(), registrations);
  set(Json::array({false, nullptr, "<Super>k"}));
  // The setting was given as an array this time, its values matched to the fields in order. The
  // old accelerator must be released once the new one is held.
  EXPECT_FALSE(shortcuts_->registered("<Control><Shift>l"));
  EXPECT_TRUE(shortcuts_->registered("<Super>k"));
  EXPECT_EQ(config().dump(), R"({"onSleepOrScreenLock":false,"idleMinutes":null,"panicShortcut":"<Super>k"})");

  // A file that cannot be written: the shortcut goes back to the old one, nothing else changes.
  fs::remove_all(paths_.e2e_dir);
  // With a plain file at the folder's path nothing can be created beneath it, so the save fails
  // after the shortcut has already been swapped.
  std::ofstream(paths_.e2e_dir) << "a file where the folder belongs";
  EXPECT_FALSE(set_error(Json{{"panicShortcut", "<Super>j"}}).empty());
  // Shows the way back: "<Super>j" was registered before the failed save, then swapped out again
  // for "<Super>k", and the store was never changed.
  EXPECT_TRUE(shortcuts_->registered("<Super>k"));
  EXPECT_FALSE(shortcuts_->registered("<Super>j"));
  EXPECT_EQ(store_->get().panic_shortcut, "<Super>k");

  // Keepalive: the page's sign of life.
  EXPECT_FALSE(store_->last_activity());
  EXPECT_TRUE(ok("e2e_auto_lock_keepalive", Json::object()).is_null());
  EXPECT_TRUE(store_->last_activity());
}

TEST_F(AutoLock, WithoutGlobalShortcutsTheSettingIsRefusedAndKept) {
  // Both the fixture's pointer and the one inside the managed PanicShortcut are replaced, as the
  // command reaches the facility only through the latter.
  shortcuts_ = std::make_shared<platform::FakeGlobalShortcuts>(/*available=*/false);
  panic_->shortcuts = shortcuts_;
  // Going from no shortcut to one forces a registration, which the unavailable facility refuses
  // before anything is saved.
  EXPECT_EQ(set_error(Json{{"panicShortcut", "<Control><Shift>l"}}), "global shortcuts are not available on this display");
  EXPECT_EQ(store_->get(), app::AutoLockConfig{});
  EXPECT_FALSE(fs::exists(paths_.auto_lock_file));
  // Settings without a shortcut still work there.
  set(Json{{"idleMinutes", 2}});
  // This works because the shortcut is unset before and after, so the swap has nothing to do and
  // never reaches the facility.
  EXPECT_EQ(store_->get().idle_minutes, 2u);
}

TEST_F(AutoLock, LockingClosesWhatIsOpenAndSaysWhy) {
  // One row per reason with vaults open, then two with nothing open: an ordinary reason stays
  // silent there, while the shortcut still logs and posts.
  struct Case {
    AutoLockReason reason;
    bool open_things;
    std::size_t players_left;  // of the three players (two of sessions, one remote)
    bool logged;
  };
  const Case cases[] = {
      {AutoLockReason::Sleep, true, 1, true},         {AutoLockReason::ScreenLocked, true, 1, true},
      {AutoLockReason::Idle, true, 1, true},          {AutoLockReason::Shortcut, true, 0, true},
      {AutoLockReason::Sleep, false, 1, false},       {AutoLockReason::Shortcut, false, 0, true},
  };
  for (const auto& c : cases) {
    const std::string reason(auto_lock_reason_text(c.reason));
    SCOPED_TRACE(reason + (c.open_things ? " with open vaults" : " with nothing open"));
    kz::testing::LogCapture logs;
    (void)lock_events();
    // A player whose session is not in the store tells the two rules apart: it survives sleep,
    // screen lock and idle, and only the shortcut closes it.
    add_player("other", "a-session-of-another-process");
    std::string a, b;
    if (c.open_things) {
      a = open_session(1);
      b = open_session(2);
      active_->set(b);
      add_player("pa", a);
      add_player("pb", b);
      recovery_->replace(RecoverySession{"rs", "k", {}, 1});
      fs::create_directories(paths_.preview_temp_dir);
      std::ofstream(paths_.preview_temp_dir / "plain.jpg") << "plain";
    }
    // Everything a lock touches is now in place: two sessions, one of them active, their players,
    // a recovery session and a plaintext file.
    const LockOutcome out = lock_all_vaults(*states_, c.reason);
    EXPECT_EQ(out.sessions, c.open_things ? 2u : 0u);
    EXPECT_TRUE(sessions_->list_sessions().empty());
    EXPECT_FALSE(active_->active_session_id());
    EXPECT_TRUE(recovery_->empty());
    EXPECT_EQ(players_->size(), c.players_left);
    // The rows with nothing open do not create the folder, and the earlier rows have swept it, so
    // its absence holds for them too.
    EXPECT_FALSE(fs::exists(paths_.preview_temp_dir));
    const auto lines = logs.find(obs::Level::Info, "[auto-lock] locked ");
    const auto events = lock_events();
    if (c.logged) {
      // With vaults open, sleep closes the 2 session players and the shortcut closes 2 + 1 = 3.
      // With nothing open, the shortcut still closes the 1 foreign player.
      const std::size_t closed_players = (c.open_things ? 2u : 0u) + (c.reason == AutoLockReason::Shortcut ? 1u : 0u);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], fmt::format("[auto-lock] locked {} session(s), closed {} player(s) ({})",
                                      c.open_things ? 2 : 0, closed_players, auto_lock_reason_name(c.reason)));
      // Exactly one event per lock, since the events left from the setup and the previous row were
      // drained at the start of this one.
      EXPECT_EQ(events, std::vector<std::string>{R"({"reason":")" + reason + R"("})"});
    } else {
      EXPECT_TRUE(lines.empty());
      EXPECT_TRUE(events.empty());
    }
    // Takes out the foreign player that most reasons leave behind, so the next row starts from the
    // same count.
    players_->take("other");
  }
  // The panic shortcut's press locks with "shortcut".
  open_session(3);
  // Goes through the registered accelerator instead of calling the lock directly, so the binding
  // between press and lock is covered.
  ASSERT_TRUE(register_panic_shortcut(*panic_, "<Control><Shift>l"));
  ASSERT_TRUE(shortcuts_->press("<Control><Shift>l"));
  EXPECT_TRUE(sessions_->list_sessions().empty());
  EXPECT_EQ(lock_events(), std::vector<std::string>{R"({"reason":"shortcut"})"});
}

// The idle rule tick by tick (15 s apart) over an injected clock: the tick at which it locks.
TEST(IdleLockRule, LocksWhenTheUserHasBeenAwayLongEnough) {
  using Clock = IdleClock;
  // The clock is pure arithmetic from a fixed origin: tick 4 is 60 s and tick 5 is 75 s, with no
  // real waiting.
  const Clock::time_point t0{};
  const auto at = [&](int tick) { return t0 + seconds(15 * tick); };
  struct Case {
    const char* name;
    std::function<IdleTick(int tick)> inputs;
    std::optional<int> locks_at;  // none: never within 40 ticks
  };
  // The common starting point: a one-minute limit, a session open, the application active, an idle
  // source present and a system idle time of 0. Each case changes only what it is about.
  const auto base = [](int) {
    IdleTick in;
    in.idle_minutes = 1;
    in.sessions_open = true;
    in.app_active = true;
    return in;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"working in another application: counted from the first inactive tick",
       [&](int t) {
         // The recent system input (3 s) does not help here. The inactive time starts at tick 1
         // (15 s) and reaches 60 s at 75 s, which is tick 5.
         auto in = base(t);
         in.app_active = false;
         in.system_idle_seconds = 3;
         return in;
       },
       5},
      {"active, no input at all: the system idle time reaches 60 s",
       [&](int t) {
         auto in = base(t);
         // Tick 3 reads 45.9 s and tick 4 reads 60.9 s, the first value past the limit.
         in.system_idle_seconds = 15.0 * t + 0.9;
         return in;
       },
       4},
      {"active, keepalives every 30 s, no system input: never",
       [&](int t) {
         auto in = base(t);
         in.system_idle_seconds = 15.0 * t;
         // An odd tick reports the keepalive of the tick before, so tick 5 (75 s) sees one from 60
         // s. The last activity is never more than 15 s old, however long the system has been
         // idle.
         in.last_activity = at(t - t % 2);
         return in;
       },
       std::nullopt},
      {"idle lock off: never",
       [&](int t) {
         auto in = base(t);
         in.idle_minutes.reset();
         in.system_idle_seconds = 1e6;
         return in;
       },
       std::nullopt},
      {"no session until tick 10; inactive time counts from the tick that found one",
       [&](int t) {
         auto in = base(t);
         // Without a session the inactive time must not add up. Counting starts at tick 10 (150
         // s), so the limit is reached at 210 s, tick 14, and not at tick 10 itself.
         in.sessions_open = t >= 10;
         in.app_active = false;
         return in;
       },
       14},
      {"readings that are not finite skip their tick",
       [&](int t) {
         auto in = base(t);
         // Ticks 1 to 7 decide nothing; tick 8 brings the first usable reading, 1000 s, and locks
         // at once.
         in.system_idle_seconds = t < 8 ? nan : 1000;
         return in;
       },
       8},
      {"no idle source (Wayland), active, no keepalive: 60 s after the first tick with a session",
       [&](int t) {
         auto in = base(t);
         in.idle_source_available = false;
         // The reading that would skip a tick is ignored when there is no source. The first tick
         // with a session (15 s) stands in for the last input, which gives 75 s, tick 5.
         in.system_idle_seconds = nan;
         return in;
       },
       5},
      {"no idle source, active, keepalives every 30 s: never",
       [&](int t) {
         auto in = base(t);
         in.idle_source_available = false;
         in.last_activity = at(t - t % 2);
         return in;
       },
       std::nullopt},
      {"no idle source, a keepalive at tick 3 then nothing: 60 s after it",
       [&](int t) {
         auto in = base(t);
         in.idle_source_available = false;
         // Without the keepalive this would lock at tick 5. The one from tick 3 (45 s) moves the
         // limit to 105 s, tick 7.
         if (t >= 3) in.last_activity = at(3);
         return in;
       },
       7},
  };
  for (const auto& c : cases) {
    // A fresh rule for each case, because it remembers instants between ticks and would carry them
    // over.
    IdleLockRule rule;
    std::optional<int> locked;
    // Starts at tick 1, as the worker's first tick comes one period after its start, and stops at
    // the first lock so that the earliest tick is compared.
    for (int t = 1; t <= 40 && !locked; ++t) {
      if (rule.tick(at(t), c.inputs(t))) locked = t;
    }
    EXPECT_EQ(locked, c.locks_at) << c.name;
  }
}

// The worker on a short period and a fake clock: an open vault locks with "idle", and the
// worker goes on.
TEST_F(AutoLock, TheWorkerLocksIdleVaultsAndKeepsRunning) {
  store_->set(app::AutoLockConfig{true, 1u, std::nullopt});
  auto idle = std::make_shared<platform::FakeIdleTime>();
  // One second past the one-minute limit set above, so a tick that finds an open vault can lock
  // it.
  idle->set(61);
  // Shared and atomic: the clock function is copied along with the sources and runs on the
  // worker's thread.
  auto clock = std::make_shared<std::atomic<int64_t>>(0);
  IdleLockSources sources;
  sources.idle = idle;
  sources.app_active = [] { return true; };
  // Every reading moves the clock on by 15 s (0, 15, 30 and so on), so fake time passes at the
  // real rule's pace while the actual period is only 5 ms.
  sources.now = [clock] { return IdleClock::time_point{} + seconds(clock->fetch_add(15)); };
  sources.period = std::chrono::milliseconds(5);
  app_support::CancellationToken token;
  std::thread worker([&] { vault_idle_lock_worker(states_, sources)(token); });
  // Waits on the real clock, since the fake one moves only when the worker reads it. The minute is
  // just an upper limit for a slow machine.
  const auto wait_locked = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!sessions_->list_sessions().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return sessions_->list_sessions().empty();
  };
  open_session(1);
  EXPECT_TRUE(wait_locked());
  open_session(2);
  EXPECT_TRUE(wait_locked()) << "the worker keeps running after a lock";
  // The worker loops until cancelled, so the join would never return without this. The checks
  // before it do not leave the test early, which would destroy a thread that is still joinable.
  token.cancel();
  worker.join();
  const auto events = lock_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], R"({"reason":"idle"})");
}

}  // namespace
}  // namespace kz::e2e
