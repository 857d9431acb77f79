// The application's main window, end to end: the real page, the real IPC dispatcher, and
// the real executable under a private X server.
#include "lib/run_app.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app-support/event_bus.hpp"
#include "commands/testing/exit_fixture.hpp"
#include "desktop-shell/testing/xvfb.hpp"
#include "desktop-shell/update_recovery.hpp"
#include "test-support/eventually.hpp"
#include "test-support/invoke.hpp"

namespace kz::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using shell::testing::run_capture;

class MainWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new shell::testing::XvfbServer(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (!xvfb_->ok()) GTEST_SKIP() << xvfb_->error();
    char tmpl[] = "/tmp/kzapp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    fs::create_directories(home_ / "runtime");
    fs::create_directories(home_ / "cache");
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    fs::permissions(home_ / "runtime", fs::perms::owner_all);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "runtime").c_str(), 1);
    // No session bus: the keychain keeps its items in a file under the temporary home.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override {
    if (home_.empty()) return;
    // The web view's helper processes of a killed instance may still write into the home for
    // a moment after it has ended.
    std::error_code ec;
    for (int i = 0; i < 50; ++i) {
      fs::remove_all(home_, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "cannot remove " << home_ << ": " << ec.message();
  }

  static json page(shell::Shell& s, const std::string& body) {
    auto r = s.call_page(body);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? json::parse(*r) : json();
  }

  static bool window_titled_kelmozib() {
    return run_capture("xwininfo -root -tree").find("\"KelmoZib\"") != std::string::npos;
  }

  fs::path home_;
  static shell::testing::XvfbServer* xvfb_;
};
shell::testing::XvfbServer* MainWindowTest::xvfb_ = nullptr;

TEST_F(MainWindowTest, PageTalksToTheCoreThroughTheBridge) {
  auto data = resolve_app_data_dir();
  auto cache = resolve_app_cache_dir();
  ASSERT_TRUE(data && cache);
  MainWindow window = make_main_window(AppPaths::build(*data, *cache));
  auto created = shell::Shell::create(std::move(window.options));
  ASSERT_TRUE(created) << created.error();
  *window.shell = created->get();
  bool loaded = shell::testing::drive(**created, [&](shell::Shell& s) {
    EXPECT_TRUE(page(s, "return await window.__KZ__.invoke('get_app_capabilities', {});").is_object());
    EXPECT_EQ(page(s, "try { await window.__KZ__.invoke('no_such_command', {}); } catch (e) { return e; }"),
              json("Command no_such_command not found"));
    EXPECT_EQ(page(s, "try { await window.__KZ__.invoke('plugin:fs|remove', {path: '/'}); } catch (e) { return e; }"),
              json("Command plugin:fs|remove not allowed by ACL"));
    EXPECT_EQ(page(s, "return await window.__KZ__.invoke('plugin:app|name');"), json("KelmoZib"));
    // An ordinary window is not driven by automation.
    EXPECT_EQ(page(s, "return navigator.webdriver === true;"), json(false));
    // The shell's plugins answer for the real window, within their scopes.
    EXPECT_EQ(page(s, "return await window.__KZ__.invoke('plugin:window|title');"), json("KelmoZib"));
    EXPECT_EQ(page(s, "return await window.__KZ__.invoke('plugin:fs|exists', {path: " + json(home_.string()).dump() + "});"),
              json(true));
    EXPECT_EQ(page(s, "try { await window.__KZ__.invoke('plugin:fs|read_text_file', {path: '/etc/passwd'}); }"
                      " catch (e) { return e; }"),
              json("forbidden path: /etc/passwd is outside the allowed folders"));
    // A plain build offers no updates, and says so.
    EXPECT_EQ(page(s, "return await window.__KZ__.invoke('plugin:updater|check');"), json());
    EXPECT_EQ(page(s, "return (await window.__KZ__.invoke('get_app_capabilities', {})).selfUpdate;"), json(false));
    // Menus live in the window's header bar and in the shared resource table.
    json menu = page(s, "return await window.__KZ__.invoke('plugin:menu|create_default');");
    ASSERT_TRUE(menu.is_array()) << menu;
    EXPECT_EQ(page(s, "return await window.__KZ__.invoke('plugin:menu|set_as_app_menu', {rid: " + menu[0].dump() + "});"),
              json());
    EXPECT_EQ(page(s, "return await window.__KZ__.invoke('plugin:resources|close', {rid: " + menu[0].dump() + "});"),
              json());

    // Bootstrap ran in the setup step: the start-up went well, and the page's boot call says so.
    EXPECT_EQ(page(s, "return await window.__KZ__.invoke('app_startup_failure', {});"), json());
    // The page mounted: its navigation and the library screen are there.
    json mounted;
    (void)kz::testing::eventually_holds(
        [&] {
          mounted = page(s, "return !!document.querySelector('[data-testid=\"nav\"]') &&"
                            " !!document.querySelector('[data-testid=\"screen-library\"]');");
          return mounted == json(true);
        },
        kz::testing::kEventuallyLimit, std::chrono::milliseconds(20));
    EXPECT_EQ(mounted, json(true));
    EXPECT_TRUE(fs::exists(*data / "data.db"));

    // The page is styled from its own file; an inline style block is refused by the policy.
    EXPECT_EQ(page(s, "return getComputedStyle(document.querySelector('.brand')).fontSize;"), json("20px"));
    EXPECT_EQ(page(s, "const st = document.createElement('style');"
                      "st.textContent = '.brand { font-size: 41px; }';"
                      "document.head.appendChild(st);"
                      "await new Promise((r) => requestAnimationFrame(() => r()));"
                      "return getComputedStyle(document.querySelector('.brand')).fontSize;"),
              json("20px"));

    // Window and clipboard commands through the real dispatcher.
    EXPECT_EQ(page(s, "return await window.__KZ__.invoke('set_window_buttons_visible', {visible: false});"), json());
    EXPECT_EQ(page(s, "try { await window.__KZ__.invoke('set_window_buttons_visible', {}); } catch (e) { return e; }"),
              json("command set_window_buttons_visible missing required key visible"));
    json count = page(s, "return await window.__KZ__.invoke('write_clipboard_secret', {text: 's3cret'});");
    ASSERT_TRUE(count.is_number_integer());
    EXPECT_EQ(run_capture("timeout 5 xclip -selection clipboard -o"), "s3cret");
    EXPECT_EQ(page(s, "return await window.__KZ__.invoke('clear_clipboard_secret', {changeCount: " +
                          std::to_string(count.get<int64_t>() + 1) + "});"),
              json(false));
    EXPECT_EQ(page(s, "return await window.__KZ__.invoke('clear_clipboard_secret', {changeCount: " +
                          std::to_string(count.get<int64_t>()) + "});"),
              json(true));
    EXPECT_EQ(page(s, "return await window.__KZ__.invoke('read_clipboard_file_urls');"), json::array());

    // The page's own calls land and show their answers: the empty library's count.
    json shown;
    (void)kz::testing::eventually_holds(
        [&] {
          shown = page(s, "const e = document.querySelector('[data-testid=\"library-empty\"]'); return e ? e.textContent : null;");
          return shown.is_string();
        },
        kz::testing::kEventuallyLimit, std::chrono::milliseconds(20));
    EXPECT_TRUE(shown.is_string()) << "the page did not show the library";

    // An event posted on the core's bus travels through the "event-bus" worker to the page.
    auto bus = window.states->get<app_support::BusState>();
    ASSERT_TRUE(bus) << "bootstrap did not create the event bus";
    app_support::publish_event(*bus, app_support::WebviewEvent{app_support::WebviewEvent::CoversChanged{{3, 5}}});
    // Other workers may speak meanwhile (the volume watcher follows mounts other processes make):
    // only the event posted here is looked for.
    const std::string covers_changed =
        "return (window.__kzEvents || []).filter((e) => e.event === 'media:covers-changed');";
    json events;
    (void)kz::testing::eventually_holds(
        [&] {
          events = page(s, covers_changed);
          return !events.empty();
        },
        kz::testing::kEventuallyLimit, std::chrono::milliseconds(20));
    ASSERT_EQ(events.size(), 1u) << page(s, "return window.__kzEvents;").dump();
    EXPECT_EQ(events[0]["payload"], json::array({3, 5}));
  });
  EXPECT_TRUE(loaded);
}

TEST_F(MainWindowTest, ExecutableOpensOneWindowAndASecondLaunchHandsOver) {
  const fs::path log = home_ / "first.log";
  pid_t first = ::fork();
  if (first == 0) {
    // The console log is standard output; errors go to standard error: both into the log.
    std::freopen(log.c_str(), "w", stdout);
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    ::execl(KZ_KELMOZIB_EXE, KZ_KELMOZIB_EXE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(first, 0);
  // The first instance is up once it listens for later launches and shows its window.
  const fs::path socket = home_ / "runtime" / "com.quorvan.kelmozib" / "instance.sock";
  const bool up = kz::testing::eventually_holds([&] { return fs::exists(socket) && window_titled_kelmozib(); },
                                                 kz::testing::kEventuallyLimit, std::chrono::milliseconds(50));
  ASSERT_TRUE(up) << "no KelmoZib window appeared";

  int status = -1;
  run_capture(std::string("timeout 20 ") + KZ_KELMOZIB_EXE + " 'kelmozib://open/media/7' 2>&1", &status);
  EXPECT_EQ(status, 0) << "the second launch should hand over and end";

  std::string text;
  (void)kz::testing::eventually_holds(
      [&] {
        std::ifstream in(log);
        text.assign(std::istreambuf_iterator<char>(in), {});
        return text.find("a new app instance was opened with") != std::string::npos;
      },
      kz::testing::kEventuallyLimit, std::chrono::milliseconds(50));
  EXPECT_NE(text.find(std::string("a new app instance was opened with [\"") + KZ_KELMOZIB_EXE +
                      "\", \"kelmozib://open/media/7\"] and the deep link event was already triggered"),
            std::string::npos)
      << text;

  // SIGTERM closes the window the ordinary way; after a clean shutdown the program ends with 0.
  ::kill(first, SIGTERM);
  int ended = -1;
  ASSERT_EQ(::waitpid(first, &ended, 0), first);
  EXPECT_TRUE(WIFEXITED(ended)) << "ended by signal " << (WIFSIGNALED(ended) ? WTERMSIG(ended) : 0);
  EXPECT_EQ(WIFEXITED(ended) ? WEXITSTATUS(ended) : -1, 0);
}

// The window's exit while a cover job is still at work: items a merge brought in get their
// covers once the window shows, and the first one gets stuck in the JPEG encoder (a stand-in
// preloaded into the program). The window closes the ordinary way on SIGTERM and ends with 0
// after its drain limit, without running its exit (and the destruction of the window, the
// shell and the states) under the stuck job.
TEST_F(MainWindowTest, TheWindowRunsNoExitUnderACoverJobStillAtWork) {
  namespace exit_testing = commands::exit_testing;
  // The window's library adopted the brought installation's media folder: the copies the merge
  // brings lie in a place chosen there.
  kz::testing::InvokeEnv library{home_};
  library.set = {{"XDG_DATA_HOME", (home_ / "data").string()}, {"XDG_CACHE_HOME", (home_ / "cache").string()}};
  const fs::path earlier = home_ / "earlier.kelmozib";
  exit_testing::make_earlier_library_file(home_ / "brought", home_ / "media", earlier);
  if (HasFatalFailure()) return;
  exit_testing::adopt_brought_folder(library, earlier, home_ / "media");
  if (HasFatalFailure()) return;
  const fs::path file = home_ / "brought.kelmozib";
  exit_testing::make_library_file(home_ / "brought", exit_testing::make_media(home_ / "media", 2, 1), file);
  if (HasFatalFailure()) return;
  const fs::path data = home_ / "data" / "com.quorvan.kelmozib";
  // Merged into the window's library by a call whose covers get stuck too: the call waits for its
  // covers, so it is ended by a signal once one is at work, and its covers are left to the next start.
  kz::testing::InvokeEnv call{home_};
  const fs::path merge_stuck = home_ / "merge-stuck.txt";
  call.set = exit_testing::watched_exit(home_ / "merge-witness.txt", merge_stuck);
  call.set.emplace_back("XDG_DATA_HOME", (home_ / "data").string());
  call.set.emplace_back("XDG_CACHE_HOME", (home_ / "cache").string());
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  const pid_t merging = kz::testing::spawn_invoke(KZ_KELMOZIB_EXE, call, "library_import_merge",
                                                  json{{"path", file.string()}}.dump(), devnull, devnull);
  ::close(devnull);
  ASSERT_GT(merging, 0);
  const bool merge_at_work = kz::testing::eventually_holds([&] { return fs::exists(merge_stuck); },
                                                           std::chrono::seconds(180), std::chrono::milliseconds(50));
  ::kill(merging, SIGKILL);
  int merge_ended = -1;
  ASSERT_EQ(::waitpid(merging, &merge_ended, 0), merging);
  ASSERT_TRUE(merge_at_work) << "the merge made no cover";

  const fs::path witness = home_ / "witness.txt";
  const fs::path stuck = home_ / "stuck.txt";
  const fs::path log = home_ / "window.log";
  std::vector<std::pair<std::string, std::string>> watch = exit_testing::watched_exit(witness, stuck);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen(log.c_str(), "w", stdout);
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    for (const auto& [name, value] : watch) ::setenv(name.c_str(), value.c_str(), 1);
    ::execl(KZ_KELMOZIB_EXE, KZ_KELMOZIB_EXE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  const bool at_work = kz::testing::eventually_holds([&] { return fs::exists(stuck); }, std::chrono::seconds(180),
                                                     std::chrono::milliseconds(50));
  ::kill(pid, SIGTERM);
  int ended = -1;
  ASSERT_EQ(::waitpid(pid, &ended, 0), pid);
  ASSERT_TRUE(at_work) << "no cover job reached the encoder";
  EXPECT_TRUE(WIFEXITED(ended)) << "ended by signal " << (WIFSIGNALED(ended) ? WTERMSIG(ended) : 0);
  EXPECT_EQ(WIFEXITED(ended) ? WEXITSTATUS(ended) : -1, 0);
  EXPECT_FALSE(fs::exists(witness)) << "the window ran its exit under the stuck cover job:\n"
                                    << exit_testing::slurp(witness);
  const std::string core = exit_testing::slurp(data / "logs" / "core.log");
  EXPECT_NE(core.find("[task] background workers did not drain within 5s; abandoning"), std::string::npos) << core;
  EXPECT_NE(core.find(" task(s) still running after 5s (workers: [thumbnail-gen]); the process ends without its exit "
                      "handlers"),
            std::string::npos)
      << core;
}

// The driver's switch without the environment's consent ends the start before anything opens.
TEST_F(MainWindowTest, AutomationSwitchWithoutConsentIsRefused) {
  for (const char* env : {"env -u KELMOZIB_ALLOW_AUTOMATION ", "env KELMOZIB_ALLOW_AUTOMATION=yes "}) {
    int status = -1;
    std::string out = run_capture(std::string(env) + "timeout 60 " + KZ_KELMOZIB_EXE + " --automation 2>&1", &status);
    EXPECT_EQ(status, 2) << env << out;
    EXPECT_NE(out.find("--automation is for test runs only"), std::string::npos) << out;
  }
  // Nothing was started: no library was made in the data folder.
  EXPECT_FALSE(fs::exists(home_ / "data" / "com.quorvan.kelmozib" / "data.db"));
}

TEST(RunAppTest, WithoutADisplayItSaysHowToRunIt) {
  int status = -1;
  std::string out = run_capture(std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + KZ_KELMOZIB_EXE + " 2>&1", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("xvfb-run make run"), std::string::npos) << out;
}

// The policy names exactly these directives: styles fall under default-src, so the page may
// load its stylesheet but no inline style.
TEST(RunAppTest, ContentSecurityPolicyListsOnlyItsDirectives) {
  std::vector<std::string> directives;
  const std::string csp = main_window_csp();
  std::size_t start = 0;
  while (start <= csp.size()) {
    std::size_t end = csp.find(';', start);
    if (end == std::string::npos) end = csp.size();
    std::string d = csp.substr(start, end - start);
    while (!d.empty() && d.front() == ' ') d.erase(d.begin());
    if (!d.empty()) directives.push_back(d);
    start = end + 1;
  }
  EXPECT_EQ(directives,
            (std::vector<std::string>{
                "default-src 'self' ipc: http://ipc.localhost",
                "connect-src 'self' ipc: http://ipc.localhost",
                "img-src 'self' asset: http://asset.localhost kelmozib-asset: http://kelmozib-asset.localhost data: "
                "blob:",
                "media-src 'self' asset: http://asset.localhost kelmozib-asset: http://kelmozib-asset.localhost "
                "http://127.0.0.1:*"}));
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
}

// The launcher undoes an update install cut short before it starts anything: here the
// private library folder was swapped but bin/ was not, so the old version must come back whole.
TEST(RunAppTest, TheLauncherUndoesAnInterruptedUpdateBeforeStarting) {
  namespace rec = shell::update_recovery;
  char tmpl[] = "/tmp/kzinst-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  auto make = [](const fs::path& at, const std::string& version) {
    fs::create_directories(at / "bin");
    fs::create_directories(at / "lib" / "kelmozib");
    std::ofstream(at / "lib" / "kelmozib" / "version") << version;
    std::ofstream(at / "bin" / "kelmozib-window")
        << "#!/bin/sh\nhere=$(dirname \"$0\")\necho \"" << version << " $(cat \"$here/../lib/kelmozib/version\")\"\n";
    fs::permissions(at / "bin" / "kelmozib-window", fs::perms::owner_all);
  };
  make(root, "old");
  fs::copy_file(KZ_KELMOZIB_EXE, root / "bin" / "kelmozib");
  const fs::path work = root / rec::kWorkFolder;
  const fs::path staging = work / rec::kStagingName;
  make(staging, "new");
  fs::copy_file(KZ_KELMOZIB_EXE, staging / "bin" / "kelmozib");
  std::ofstream(work / rec::kLockName) << "";
  struct stat bin{}, lib{};
  ASSERT_EQ(::lstat((staging / "bin").c_str(), &bin), 0);
  ASSERT_EQ(::lstat((staging / "lib" / "kelmozib").c_str(), &lib), 0);
  char journal[160];
  ASSERT_GT(rec::format_journal(journal, sizeof journal, bin.st_ino, lib.st_ino), 0);
  std::ofstream(work / rec::kJournalName) << journal;
  ASSERT_EQ(::renameat2(AT_FDCWD, (root / "lib" / "kelmozib").c_str(), AT_FDCWD, (staging / "lib" / "kelmozib").c_str(),
                        RENAME_EXCHANGE),
            0);
  EXPECT_EQ(run_capture("cat " + (root / "lib" / "kelmozib" / "version").string()), "new");  // half an update

  int status = 0;
  EXPECT_EQ(run_capture((root / "bin" / "kelmozib").string() + " 2>&1", &status), "old old");
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(work / rec::kJournalName));
  EXPECT_FALSE(fs::exists(staging));
  std::error_code ec;
  fs::remove_all(root, ec);
}

// Remote control needs both the driver's switch and the environment's consent; the program
// name never counts as the switch, and no other spelling of either does.
TEST(RunAppTest, AutomationNeedsTheSwitchAndTheEnvironment) {
  struct Case {
    std::vector<std::string> args;
    const char* env;
    AutomationRequest expected;
  };
  const std::vector<Case> cases = {
      {{"kelmozib"}, nullptr, AutomationRequest::None},
      {{"kelmozib"}, "1", AutomationRequest::None},
      {{"kelmozib", "kelmozib://open/media/7"}, "1", AutomationRequest::None},
      {{"--automation"}, "1", AutomationRequest::None},
      {{"kelmozib", "--automation=1"}, "1", AutomationRequest::None},
      {{"kelmozib", "--Automation"}, "1", AutomationRequest::None},
      {{"kelmozib", "--automation"}, nullptr, AutomationRequest::Refused},
      {{"kelmozib", "--automation"}, "", AutomationRequest::Refused},
      {{"kelmozib", "--automation"}, "0", AutomationRequest::Refused},
      {{"kelmozib", "--automation"}, "true", AutomationRequest::Refused},
      {{"kelmozib", "--automation"}, "1 ", AutomationRequest::Refused},
      {{"kelmozib", "--automation"}, "1", AutomationRequest::Allowed},
      {{"kelmozib", "about:blank", "--automation"}, "1", AutomationRequest::Allowed},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(automation_request(c.args, c.env), c.expected) << shown << "env=" << (c.env ? c.env : "(unset)");
  }
}

// The slow stream of a test run is taken only with automation allowed and a plain count of
// milliseconds within ten minutes.
TEST(RunAppTest, StreamHoldOnlyUnderAllowedAutomation) {
  using std::chrono::milliseconds;
  struct Case {
    AutomationRequest automation;
    const char* env;
    std::optional<milliseconds> expected;
  };
  const Case cases[] = {
      {AutomationRequest::Allowed, "15000", milliseconds(15000)},
      {AutomationRequest::Allowed, "1", milliseconds(1)},
      {AutomationRequest::Allowed, "600000", milliseconds(600000)},
      {AutomationRequest::None, "15000", std::nullopt},
      {AutomationRequest::Refused, "15000", std::nullopt},
      {AutomationRequest::Allowed, nullptr, std::nullopt},
      {AutomationRequest::Allowed, "", std::nullopt},
      {AutomationRequest::Allowed, "0", std::nullopt},
      {AutomationRequest::Allowed, "600001", std::nullopt},
      {AutomationRequest::Allowed, "99999999999999999999", std::nullopt},
      {AutomationRequest::Allowed, "-5", std::nullopt},
      {AutomationRequest::Allowed, "15s", std::nullopt},
      {AutomationRequest::Allowed, " 15", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_hold(c.automation, c.env), c.expected)
        << static_cast<int>(c.automation) << " env=" << (c.env ? c.env : "(unset)");
  }
}

TEST(RunAppTest, SecondLaunchMessageQuotesEveryArgument) {
  EXPECT_EQ(second_launch_message({"/usr/bin/kelmozib", "a \"b\"", "c\\d"}),
            "a new app instance was opened with [\"/usr/bin/kelmozib\", \"a \\\"b\\\"\", \"c\\\\d\"] and the deep "
            "link event was already triggered");
}

}  // namespace
}  // namespace kz::app
