// The shell against a real X server (Xvfb), a real web view and real page scripts.
#include "desktop-shell/shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <mutex>

#include <nlohmann/json.hpp>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "desktop-shell/assets.hpp"
#include "desktop-shell/testing/xvfb.hpp"
#include "page_test_support.hpp"
#include "test-support/env.hpp"
#include "test-support/eventually.hpp"

std::span<const kz::shell::EmbeddedAsset> kz_test_web_assets();

namespace kz::shell {
namespace {

using json = nlohmann::json;
using testing::run_capture;
using testing::page;

class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new testing::XvfbServer(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (!xvfb_->ok()) GTEST_SKIP() << xvfb_->error();
  }

  ShellOptions options() {
    ShellOptions o;
    o.page_assets = [table = AssetTable(kz_test_web_assets())](std::string_view path) -> std::optional<SchemeResponse> {
      auto a = table.find(path);
      if (!a) return std::nullopt;
      return SchemeResponse{200, a->mime, std::move(a->body), {}};
    };
    o.content_security_policy = "default-src 'self'; connect-src 'self' kelmozib-asset:; img-src 'self' data:";
    o.ipc = [](std::string command, std::string args, IpcReply reply) {
      if (command == "echo_sync") return reply({true, args});
      if (command == "echo_async") {
        std::thread([args, reply] {
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          reply({true, json{{"late", json::parse(args)}}.dump()});
          reply({true, "\"second answers are ignored\""});
        }).detach();
        return;
      }
      if (command == "nothing") return reply({true, "null"});
      if (command == "dropped") return;  // never answered: the page must still hear back
      reply({false, json{{"code", "INVALID_PARAM"}, {"message", "unknown command " + command}}.dump()});
    };
    o.plugins.push_back(Plugin{"os", {{"platform", [](std::string_view) { return std::expected<std::string, std::string>("\"linux\""); }}}});
    // A command answered later, from another thread (as a dialog answers once the user chose).
    o.plugins.push_back(Plugin{"dialog", {}, {{"message", [](std::string args, PluginDone done) {
                                                 std::thread([args, done] {
                                                   std::this_thread::sleep_for(std::chrono::milliseconds(30));
                                                   if (args.find("fail") != std::string::npos) done(std::unexpected("refused"));
                                                   else done(args);
                                                 }).detach();
                                               }}}});
    o.schemes.emplace_back("kelmozib-asset", [](SchemeRequest req, std::shared_ptr<SchemeResponder> responder) {
      std::thread([req, responder] {
        responder->respond(SchemeResponse{200, "text/plain", "asset for " + req.uri,
                                          {{"Access-Control-Allow-Origin", "*"}}});
      }).detach();
    });
    return o;
  }

  void drive(ShellOptions o, const std::function<void(Shell&)>& scenario) {
    auto shell = Shell::create(std::move(o));
    ASSERT_TRUE(shell) << shell.error();
    EXPECT_TRUE(testing::drive(**shell, scenario)) << "the page did not load";
  }

  static testing::XvfbServer* xvfb_;
};
testing::XvfbServer* ShellTest::xvfb_ = nullptr;

TEST_F(ShellTest, MainThreadWorkFromOtherThreadsWaitsForTheLoopAndGivesUpAfterIt) {
  auto shell = Shell::create(options());
  ASSERT_TRUE(shell) << shell.error();
  const auto main_id = std::this_thread::get_id();
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  // Queued before the loop runs: it must still run on the main thread, not on the caller's.
  std::thread early([&] {
    (*shell)->run_on_main([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
    (*shell)->emit("app:early", "{\"x\":1}");
  });
  early.join();
  EXPECT_TRUE(testing::drive(**shell, [&](Shell&) {
    (void)::kz::testing::eventually_holds([&] { return ran.load(); });
  }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_on, main_id);

  // After the loop has ended, a call that waits for the main thread gives up instead of doing
  // the GTK work on its own thread or hanging.
  std::thread late([&] {
    EXPECT_TRUE((*shell)->read_clipboard_file_urls().empty());
    EXPECT_FALSE((*shell)->clear_clipboard_secret(1));
  });
  late.join();
}

TEST_F(ShellTest, InvokeRoundTripsSyncAsyncAndRejections) {
  std::vector<RunEvent> events;
  auto o = options();
  bool setup_ran = false;
  o.setup = [&] { setup_ran = true; };
  o.on_run_event = [&](RunEvent e) { events.push_back(e); };
  drive(std::move(o), [](Shell& s) {
    EXPECT_EQ(page(s, "return await window.__KZ__.invoke('echo_sync', {a: 1, b: 'é'});"), (json{{"a", 1}, {"b", "é"}}));
    EXPECT_EQ(page(s, "return await window.__KZ__.invoke('echo_async', {n: [1, 2]});"),
              (json{{"late", {{"n", {1, 2}}}}}));
    EXPECT_EQ(page(s, "return await window.__KZ__.invoke('nothing');"), json());
    EXPECT_EQ(page(s, "try { await window.__KZ__.invoke('no_such'); return 'resolved'; } catch (e) { return e; }"),
              (json{{"code", "INVALID_PARAM"}, {"message", "unknown command no_such"}}));
    EXPECT_EQ(page(s, "try { await window.__KZ__.invoke('dropped'); return 'resolved'; } catch (e) { return e; }"),
              json("the command ended without an answer"));
    // Many calls in flight at once each get their own answer.
    EXPECT_EQ(page(s, "const r = await Promise.all([...Array(50).keys()].map((i) => "
                      "window.__KZ__.invoke(i % 2 ? 'echo_async' : 'echo_sync', {i})));"
                      "return r.every((v, i) => (i % 2 ? v.late.i : v.i) === i);"),
              json(true));
  });
  EXPECT_TRUE(setup_ran);
  EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::Exit}));
}

// Remote control is off unless the window is made for it: a default window neither accepts
// automation sessions nor tells its page that it is driven. (A process can have one context
// that accepts automation, so only one window here is made with it.)
TEST_F(ShellTest, AutomationOnlyWhenTheWindowIsMadeForIt) {
  {
    auto shell = Shell::create(options());
    ASSERT_TRUE(shell) << shell.error();
    EXPECT_FALSE((*shell)->automation_allowed());
    EXPECT_FALSE((*shell)->controlled_by_automation());
    EXPECT_TRUE(testing::drive(**shell, [](Shell& s) {
      EXPECT_EQ(page(s, "return navigator.webdriver === true;"), json(false));
    }));
  }
  auto o = options();
  o.automation.allowed = true;
  o.automation.major = 1;
  auto shell = Shell::create(std::move(o));
  ASSERT_TRUE(shell) << shell.error();
  EXPECT_TRUE((*shell)->automation_allowed());
  EXPECT_TRUE((*shell)->controlled_by_automation());
  EXPECT_TRUE(testing::drive(**shell, [](Shell& s) {
    EXPECT_EQ(page(s, "return navigator.webdriver === true;"), json(true));
    // The bridge works the same in a driven window.
    EXPECT_EQ(page(s, "return await window.__KZ__.invoke('echo_sync', {a: 1});"), (json{{"a", 1}}));
  }));
}

TEST_F(ShellTest, PluginCommandsAreCheckedAgainstTheWindowPermissions) {
  drive(options(), [](Shell& s) {
    EXPECT_EQ(page(s, "return await window.__KZ__.invoke('plugin:os|platform');"), json("linux"));
    EXPECT_EQ(page(s, "try { await window.__KZ__.invoke('plugin:fs|write_file', {path: '/tmp/x'}); return 'ran'; }"
                      " catch (e) { return e; }"),
              json("Command plugin:fs|write_file not allowed by ACL"));
    EXPECT_EQ(page(s, "return await window.__KZ__.invoke('plugin:dialog|message', {m: 'hi'});"), (json{{"m", "hi"}}));
    EXPECT_EQ(page(s, "try { await window.__KZ__.invoke('plugin:dialog|message', {m: 'fail'}); return 'ran'; }"
                      " catch (e) { return e; }"),
              json("refused"));
  });
}

TEST_F(ShellTest, CoreEventsReachThePageAndCustomSchemesAnswer) {
  drive(options(), [](Shell& s) {
    s.emit("media:covers-changed", R"({"ids":[1,2]})");
    s.emit("volumes:changed", "{}");  // nobody listens: ignored
    json events;
    (void)::kz::testing::eventually_holds([&] {
      events = page(s, "return window.__events;");
      return !events.empty();
    });
    EXPECT_EQ(events, (json::array({{{"event", "media:covers-changed"}, {"payload", {{"ids", {1, 2}}}}}})));

    EXPECT_EQ(page(s, "const r = await fetch('kelmozib-asset://localhost/thumb/1'); "
                      "return [r.status, await r.text()];"),
              (json{200, "asset for kelmozib-asset://localhost/thumb/1"}));
    EXPECT_EQ(page(s, "return document.getElementById('status').textContent;"), json("ready"));
  });
}

TEST_F(ShellTest, WindowIsDrawnWithThePage) {
  auto o = options();
  drive(std::move(o), [](Shell&) {
    // The screen as the X server holds it: blank until the page's first frame reaches it.
    auto spread = [] {
      char path[] = "/tmp/kz-shot-XXXXXX.png";
      int fd = ::mkstemps(path, 4);
      if (fd < 0) return -1.0;
      ::close(fd);
      int status = 0;
      run_capture(std::string("import -window root ") + path, &status);
      std::string sd = status == 0 ? run_capture(std::string("convert ") + path +
                                                 " -colorspace Gray -format '%[fx:standard_deviation]' info:")
                                   : "";
      ::unlink(path);
      return sd.empty() ? 0.0 : std::stod(sd);
    };
    double sd = 0;
    ::kz::testing::eventually_holds([&] { return (sd = spread()) > 0.01; }, ::kz::testing::kEventuallyLimit,
                                    std::chrono::milliseconds(200));
    EXPECT_GT(sd, 0.01) << "the screenshot is blank";
    std::string tree = run_capture("xwininfo -root -tree");
    EXPECT_NE(tree.find("\"KelmoZib\""), std::string::npos) << "no window titled KelmoZib in:\n" << tree;
  });
}

// Without a GPU render node the view draws without compositing; with one, WebKit keeps its own
// choice.
TEST_F(ShellTest, TheViewComposesOnlyWhereAGpuRenderNodeIs) {
  const bool gpu = gpu_renderer_available("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"));
  drive(options(), [gpu](Shell& shell) {
    WebKitSettings* settings = webkit_web_view_get_settings(shell.native().view);
    const bool never = webkit_settings_get_hardware_acceleration_policy(settings) == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    EXPECT_EQ(never, !gpu);
  });
}

TEST(GpuRenderer, ARenderNodeCountsUnlessSoftwareGlIsAskedFor) {
  kz::testing::TempDir with_node;
  std::ofstream(with_node.path() / "card0").put('x');
  std::ofstream(with_node.path() / "renderD128").put('x');
  kz::testing::TempDir card_only;
  std::ofstream(card_only.path() / "card0").put('x');
  const std::string missing = (card_only.path() / "no-such-folder").string();
  struct Case {
    std::string dir;
    const char* software;
    bool want;
  };
  const Case cases[] = {
      {with_node.path().string(), nullptr, true},
      {with_node.path().string(), "", true},
      {with_node.path().string(), "0", true},
      {with_node.path().string(), "false", true},
      {with_node.path().string(), "1", false},
      {with_node.path().string(), "true", false},
      {card_only.path().string(), nullptr, false},
      {missing, nullptr, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gpu_renderer_available(c.dir, c.software), c.want)
        << c.dir << " LIBGL_ALWAYS_SOFTWARE=" << (c.software ? c.software : "(unset)");
}

TEST_F(ShellTest, ClipboardSecretIsWrittenMarkedAndClearedOnlyIfUnchanged) {
  drive(options(), [](Shell& s) {
    auto count = s.write_clipboard_secret("hunter2-secret");
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(run_capture("timeout 5 xclip -selection clipboard -o"), "hunter2-secret");
    std::string targets = run_capture("timeout 5 xclip -selection clipboard -t TARGETS -o");
    EXPECT_NE(targets.find("x-kde-passwordManagerHint"), std::string::npos) << targets;
    EXPECT_FALSE(s.clear_clipboard_secret(*count + 1));
    EXPECT_TRUE(s.clear_clipboard_secret(*count));
    EXPECT_EQ(run_capture("timeout 5 xclip -selection clipboard -o 2>/dev/null"), "");

    // Something else copied in between: the user's copy stays.
    auto again = s.write_clipboard_secret("second-secret");
    ASSERT_TRUE(again);
    run_capture("printf 'user text' | timeout 5 xclip -selection clipboard -i -loops 2 >/dev/null 2>&1 &");
    (void)::kz::testing::eventually_holds(
        [] { return run_capture("timeout 5 xclip -selection clipboard -o") == "user text"; }, ::kz::testing::kEventuallyLimit,
        std::chrono::milliseconds(20));
    EXPECT_FALSE(s.clear_clipboard_secret(*again));
    EXPECT_EQ(run_capture("timeout 5 xclip -selection clipboard -o"), "user text");
  });
}

TEST_F(ShellTest, ClipboardFileUrlsInOrderAndNoneForPlainText) {
  drive(options(), [](Shell& s) {
    run_capture("printf '%s\\r\\n' 'file:///tmp/a.mp4' 'file:///tmp/b%20c.jpg' | "
                "timeout 60 xclip -selection clipboard -t text/uri-list -i >/dev/null 2>&1 &");
    // Read once xclip owns the clipboard (it keeps it until the next owner or its time-out).
    auto offers = [](const std::string& target) {
      for (int i = 0; i < 1500; ++i) {
        if (run_capture("timeout 5 xclip -selection clipboard -o -t TARGETS 2>/dev/null").find(target) !=
            std::string::npos) {
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
    };
    ASSERT_TRUE(offers("text/uri-list"));
    EXPECT_EQ(s.read_clipboard_file_urls(), (std::vector<std::string>{"file:///tmp/a.mp4", "file:///tmp/b%20c.jpg"}));
    run_capture("printf 'plain' | timeout 60 xclip -selection clipboard -i >/dev/null 2>&1 &");
    ASSERT_TRUE(offers("UTF8_STRING"));
    EXPECT_TRUE(s.read_clipboard_file_urls().empty());
  });
}

// A page on another origin: a plain HTTP server on 127.0.0.1 that serves one page which, once
// loaded, tries every way it has to reach the core. It counts the requests it is sent.
class ForeignSite {
 public:
  ForeignSite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[4096];
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard lock(mu_);
          requests_.emplace_back(buf, buf + std::min<ssize_t>(n, 80));
        }
        const std::string page =
            "<!doctype html><title>foreign</title><script>"
            "try { window.__KZ__.invoke('echo_sync', {from: 'foreign'}); } catch (e) {}"
            "try { window.webkit.messageHandlers.kzipc.postMessage({cmd: 'echo_sync', args: {from: 'foreign'}}); } catch (e) {}"
            "</script>";
        const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
        (void)!::write(c, out.data(), out.size());
        ::close(c);
      }
    });
  }
  ~ForeignSite() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  size_t requests() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Wraps the options' IPC handler to write down the arguments of every call that reaches the core.
std::shared_ptr<std::vector<std::string>> record_core_calls(ShellOptions& o) {
  auto calls = std::make_shared<std::vector<std::string>>();
  o.ipc = [calls, inner = o.ipc](std::string command, std::string args, IpcReply reply) {
    calls->push_back(args);
    inner(std::move(command), std::move(args), std::move(reply));
  };
  return calls;
}

// Waits (generously) until the window has kept out `count` loads in all.
bool refused_by(Shell& s, uint64_t count) {
  for (int i = 0; i < 3000 && s.refused_loads() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return s.refused_loads() >= count;
}

TEST_F(ShellTest, TheWindowStaysOnItsOwnPageAndTheBridgeAnswersOnlyIt) {
  ForeignSite site;
  auto o = options();
  auto calls = record_core_calls(o);  // written on the dispatch thread, read after the loop
  std::mutex opened_mu;
  std::vector<std::string> opened;
  o.open_external = [&](const std::string& url) {
    std::lock_guard lock(opened_mu);
    opened.push_back(url);
  };
  drive(std::move(o), [&](Shell& s) {
    const std::string remote = site.url("/remote.html");
    auto still_home = [&](const std::string& way) {
      EXPECT_EQ(page(s, "return [location.href, document.getElementById('status').textContent];"),
                (json{"kelmozib://localhost/index.html", "ready"}))
          << way;
    };
    uint64_t refused = s.refused_loads();
    // A script sets the location to a web page; then to a file or a data page (which the web
    // view itself refuses on the spot) followed by the web page again, which shows when the
    // earlier one has been dealt with.
    for (const std::string& first : {std::string(), std::string("file:///etc/hostname"), std::string("data:text/html,<p>x")}) {
      if (!first.empty()) page(s, "location.href = " + json(first).dump() + "; return true;");
      page(s, "location.href = " + json(remote).dump() + "; return true;");
      ASSERT_TRUE(refused_by(s, ++refused)) << first;
      still_home(first.empty() ? remote : first);
    }
    // A followed link to a web page leaves for the desktop's browser (a script the shell runs
    // acts for the person, as a click does); one to the home's files through the file scheme
    // goes nowhere.
    page(s, "const a = document.createElement('a'); a.href = " + json(remote).dump() +
                "; a.textContent = 'remote'; document.body.appendChild(a); a.click(); return true;");
    ASSERT_TRUE(refused_by(s, ++refused));
    still_home("a followed link");
    page(s, "const a = document.createElement('a'); a.href = 'asset://localhost/etc/hostname';"
            " document.body.appendChild(a); a.click(); return true;");
    ASSERT_TRUE(refused_by(s, ++refused));
    still_home("a followed link to the file scheme");
    // A form posting elsewhere.
    page(s, "const f = document.createElement('form'); f.method = 'post'; f.action = " + json(remote).dump() +
                "; document.body.appendChild(f); f.submit(); return true;");
    ASSERT_TRUE(refused_by(s, ++refused));
    still_home("a form");
    // A new window: none opens, whatever its address.
    EXPECT_EQ(page(s, "return window.open(" + json(remote).dump() + ") === null;"), json(true));
    EXPECT_EQ(page(s, "return window.open('index.html') === null;"), json(true));
    still_home("window.open");
    // The own origin still loads in place.
    page(s, "location.href = 'kelmozib://localhost/index.html#again'; return true;");
    EXPECT_EQ(page(s, "return location.hash;"), json("#again"));

    // A message that does not carry the bridge's key is refused, from the page itself and
    // from a frame inside it; a frame gets no bridge of its own.
    const std::string refusal = "the bridge answers only the application's page";
    EXPECT_EQ(page(s, "const r = await window.webkit.messageHandlers.kzipc.postMessage({cmd: 'echo_sync', args: {k: 1}});"
                      " return JSON.parse(r);"),
              (json{{"err", refusal}}));
    EXPECT_EQ(page(s, "const r = await window.webkit.messageHandlers.kzipc.postMessage({cmd: 'echo_sync', args: {k: 2},"
                      " key: 'guessed'}); return JSON.parse(r);"),
              (json{{"err", refusal}}));
    EXPECT_EQ(page(s, "const f = document.createElement('iframe'); f.srcdoc = '<p>inner</p>';"
                      " document.body.appendChild(f); await new Promise((r) => f.onload = r);"
                      " const w = f.contentWindow; const had = w.__KZ__ !== undefined;"
                      " const r = await w.webkit.messageHandlers.kzipc.postMessage({cmd: 'echo_sync', args: {k: 3}});"
                      " return [had, JSON.parse(r)];"),
              (json{false, {{"err", refusal}}}));
    // The page's own bridge works as before.
    EXPECT_EQ(page(s, "return await window.__KZ__.invoke('echo_sync', {k: 4});"), (json{{"k", 4}}));
  });
  EXPECT_EQ(site.requests(), 0u) << "the foreign page was fetched";
  EXPECT_EQ(opened, (std::vector<std::string>{site.url("/remote.html")}));
  // Only the page's own call reached the core.
  EXPECT_EQ(*calls, (std::vector<std::string>{R"({"k":4})"}));
}

// The page's scripts (or a same-origin frame's, which reach the page's globals) set traps for
// the bridge's key: a setter on Object.prototype, and stand-ins for Object.assign,
// JSON.stringify and the handler's postMessage (the script the program's window tests run too).
// The page's own call still works, no trap sees the key, and a frame trying every string the
// traps caught gets no answer.
TEST_F(ShellTest, TheBridgeKeyIsSeenByNoOtherScript) {
  std::ifstream in(KZ_BRIDGE_KEY_TRAPS_JS);
  ASSERT_TRUE(in) << KZ_BRIDGE_KEY_TRAPS_JS;
  const std::string traps{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto o = options();
  auto calls = record_core_calls(o);  // written on the dispatch thread, read after the loop
  drive(std::move(o), [&](Shell& s) {
    const json got = page(s, "return await (" + traps + ")(() => window.__KZ__.invoke('echo_sync', {k: 5}),"
                                                         " {cmd: 'echo_sync', args: {k: 6}});");
    const json refusal = {{"err", "the bridge answers only the application's page"}};
    EXPECT_EQ(got, (json{{"answer", json{{"k", 5}}}, {"seen", json::array()}, {"tries", json::array({refusal})},
                         {"bridged", false}}));
  });
  // Only the page's own call reached the core.
  EXPECT_EQ(*calls, (std::vector<std::string>{R"({"k":5})"}));
}

TEST(PageOrigin, OnlyTheApplicationsOwnOriginIsThePages) {
  const std::vector<std::pair<const char*, bool>> cases{
      {"kelmozib://localhost/index.html", true},
      {"kelmozib://localhost/", true},
      {"KELMOZIB://LOCALHOST/index.html#x", true},
      {"blob:kelmozib://localhost/1b4e28ba-2fa1-11d2-883f-0016d3cca427", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"kelmozib://localhost:8080/index.html", false},
      {"kelmozib://user@localhost/index.html", false},
      {"kelmozib://other/index.html", false},
      {"kelmozib-asset://localhost/index.html", false},
      {"asset://localhost/home/u/evil.html", false},
      {"http://127.0.0.1:8000/remote.html", false},
      {"http://localhost/index.html", false},
      {"file:///home/u/evil.html", false},
      {"data:text/html,<p>x", false},
      {"blob:http://127.0.0.1/1b4e28ba", false},
      {"blob:about:blank", false},
      {"about:config", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"kelmozib", false},
  };
  for (const auto& [uri, own] : cases) EXPECT_EQ(is_page_origin(uri, "kelmozib"), own) << uri;
  for (const auto& [uri, web] : std::vector<std::pair<const char*, bool>>{
           {"https://example.org/", true}, {"HTTP://example.org/", true}, {"mailto:a@b.c", true}, {"tel:+4912345", true},
           {"file:///etc/passwd", false}, {"smb://nas/share", false}, {"javascript:1", false},
           {"kelmozib://localhost/", false}, {"", false}})
    EXPECT_EQ(is_web_link(uri), web) << uri;
}

}  // namespace
}  // namespace kz::shell

namespace kz::shell {
namespace {

TEST(WindowFit, DefaultsShrinkToTheWorkAreaAndMinimaFollow) {
  WindowSpec spec;  // 1440 x 920, at least 960 x 640
  struct Case {
    int area_width, area_height, chrome_width, chrome_height;
    FittedWindowSize want;
  };
  const Case cases[] = {
      {1920, 1080, 0, 46, {1440, 920, 960, 640}},    // fits: the requested size as it is
      {1440, 966, 0, 46, {1440, 920, 960, 640}},     // exactly
      {1280, 800, 0, 46, {1280, 754, 960, 640}},     // a small screen: the size shrinks, the minimum fits
      {1280, 770, 10, 56, {1270, 714, 960, 640}},    // panels and borders take their share
      {1024, 768, 0, 46, {1024, 722, 960, 640}},     // a 1024 x 768 screen: the window fits, and goes smaller
      {1024, 600, 0, 0, {1024, 600, 960, 600}},
      {0, 0, 0, 46, {1440, 920, 960, 640}},          // no work area known: unchanged
      {1280, 30, 0, 46, {1280, 1, 960, 1}},          // never below one pixel
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_window_to_work_area(spec, c.area_width, c.area_height, c.chrome_width, c.chrome_height), c.want)
        << c.area_width << "x" << c.area_height << " chrome " << c.chrome_width << "x" << c.chrome_height;
  }
}

// A screen smaller than the window's default size. GTK binds a process to the first display it
// opens, so this case needs a process of its own (ctest runs every case alone).
TEST(SmallScreen, TheWindowOpensWithinTheScreen) {
  testing::XvfbServer xvfb("1280x800x24");
  if (!xvfb.ok()) GTEST_SKIP() << xvfb.error();
  if (!xvfb.first_in_process()) GTEST_SKIP() << "another display was opened first in this process";
  ShellOptions o;
  o.page_assets = [table = AssetTable(kz_test_web_assets())](std::string_view path) -> std::optional<SchemeResponse> {
    auto a = table.find(path);
    if (!a) return std::nullopt;
    return SchemeResponse{200, a->mime, std::move(a->body), {}};
  };
  auto shell = Shell::create(std::move(o));
  ASSERT_TRUE(shell) << shell.error();
  std::string info;
  EXPECT_TRUE(testing::drive(**shell, [&](Shell&) {
    // The window's own X window carries its title; its size is what the screen must hold.
    for (int i = 0; i < 400; ++i) {
      info = run_capture("xwininfo -display " + xvfb.display() + " -name KelmoZib 2>/dev/null");
      if (info.find("Width:") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }));
  auto field = [&](const std::string& name) {
    const auto at = info.find(name + ": ");
    return at == std::string::npos ? -1 : std::stoi(info.substr(at + name.size() + 2));
  };
  ASSERT_GT(field("Width"), 0) << info;
  EXPECT_LE(field("Width"), 1280) << info;
  EXPECT_LE(field("Height"), 800) << info;
  EXPECT_GE(field("Height"), 600) << info;  // shrunk to the screen, not to nothing
}

TEST_F(ShellTest, TerminationSignalsEndTheLoopThroughTheExitEvent) {
  auto o = options();
  std::vector<RunEvent> events;  // main thread only
  o.on_run_event = [&](RunEvent e) { events.push_back(e); };
  auto shell = Shell::create(std::move(o));
  ASSERT_TRUE(shell) << shell.error();
  bool loaded = false;
  std::thread sender([&] {
    for (int i = 0; i < 2400 && !(*shell)->page_loaded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    loaded = (*shell)->page_loaded();
    if (loaded) {
      ::kill(::getpid(), SIGTERM);  // the loop runs: its handler takes it
    } else {
      (*shell)->quit();
    }
  });
  const int status = (*shell)->run();
  sender.join();
  ASSERT_TRUE(loaded) << "the page did not load";
  EXPECT_EQ(status, 0);  // a clean shutdown, not a failure
  EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::Exit}));
}

}  // namespace
}  // namespace kz::shell
