// The opener plugin in the real window. The desktop's default application is a recording script
// of the test's own (a desktop entry in a private XDG data folder, made the default through
// mimeapps.list), and the file manager a FileManager1 service of the test's own on a private
// session bus: nothing real is opened.
#include "desktop-shell/plugin_opener.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "plugin_window_fixture.hpp"

namespace kz::shell {
namespace {

using namespace plugin_testing;

// org.freedesktop.FileManager1 on the private bus, answering on a thread of its own. One that
// `holds` takes each call and keeps its answer until `release` (a file manager that hangs).
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address, bool holds = false) : holds_(holds) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }
  ~FakeFileManager() {
    release();
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }
  bool ready() const { return owned_; }
  std::vector<std::pair<std::string, std::vector<std::string>>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Answers the calls kept so far, as done.
  void release() {
    g_main_context_invoke(context_, [](gpointer self) -> gboolean {
      auto* fm = static_cast<FakeFileManager*>(self);
      std::vector<GDBusMethodInvocation*> held;
      {
        std::lock_guard lock(fm->mu_);
        held.swap(fm->held_);
      }
      for (auto* invocation : held) g_dbus_method_invocation_return_value(invocation, nullptr);
      return G_SOURCE_REMOVE;
    }, this);
  }

 private:
  void run(const std::string& address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static const char kXml[] =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          GVariantIter* iter = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(params, "(as&s)", &iter, &startup);
          std::vector<std::string> uris;
          const gchar* uri = nullptr;
          while (g_variant_iter_next(iter, "&s", &uri)) uris.emplace_back(uri);
          g_variant_iter_free(iter);
          auto* fm = static_cast<FakeFileManager*>(self);
          {
            std::lock_guard lock(fm->mu_);
            fm->calls_.emplace_back(method, std::move(uris));
            if (fm->holds_) {
              fm->held_.push_back(invocation);
              return;
            }
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    guint object = bus ? g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                                           &vtable, this, nullptr, nullptr)
                       : 0;
    if (bus) {
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        owned_ = code == 1;
        g_variant_unref(r);
      }
    }
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  const bool holds_;
  std::vector<GDBusMethodInvocation*> held_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool owned_ = false;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls_;
};

class OpenerPluginTest : public PluginWindowTest {
 protected:
  // Before GIO reads the desktop's applications: a private session bus and a default
  // application that records what it is asked to open.
  static void SetUpTestSuite() {
    xdg_ = new kz::testing::TempDir();
    const fs::path root = fs::canonical(xdg_->path());
    const fs::path apps = root / "data" / "applications";
    fs::create_directories(apps);
    fs::create_directories(root / "config");
    log_ = new fs::path(root / "opened.log");
    const fs::path script = root / "record.sh";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log_->string() << "'; done\n";
    fs::permissions(script, fs::perms::owner_all);
    const char* types[] = {"text/plain", "inode/directory", "application/octet-stream", "x-scheme-handler/http",
                           "x-scheme-handler/https", "x-scheme-handler/mailto", "x-scheme-handler/tel",
                           "x-scheme-handler/smb", "x-scheme-handler/nfs"};
    std::ofstream desktop(apps / "kz-recorder.desktop");
    desktop << "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" << script.string()
            << " %U\nMimeType=";
    std::ofstream defaults(root / "config" / "mimeapps.list");
    defaults << "[Default Applications]\n";
    for (const char* t : types) {
      desktop << t << ';';
      defaults << t << "=kz-recorder.desktop\n";
    }
    desktop << "\n";
    desktop.close();
    defaults.close();
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), 1);
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
  }
  static void TearDownTestSuite() {
    if (bus_) {
      g_test_dbus_down(bus_);
      g_object_unref(bus_);
    }
    bus_ = nullptr;
    delete log_;
    delete xdg_;
  }
  void SetUp() override {
    PluginWindowTest::SetUp();
    std::error_code ec;
    fs::remove(*log_, ec);
  }

  static std::vector<std::string> opened() {
    std::ifstream in(*log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Waits until the recorder has been started `n` times in all, then answers what it got.
  static std::vector<std::string> opened_after(size_t n) {
    eventually([&] { return opened().size() >= n; });
    return opened();
  }
  static std::string uri(const fs::path& p) {
    GFile* f = g_file_new_for_path(p.c_str());
    char* u = g_file_get_uri(f);
    std::string out = u;
    g_free(u);
    g_object_unref(f);
    return out;
  }

  // Sends `command` ("plugin:<plugin>|<command>") from the page without waiting for its answer,
  // which `answer` reads by `name`.
  static void send(Shell& s, const std::string& name, const std::string& command, const json& args) {
    auto r = s.call_page("window.__kzAnswers = window.__kzAnswers || {}; const name = " + json(name).dump() +
                         "; window.__KZ__.invoke(" + json(command).dump() + ", " + args.dump() +
                         ").then((v) => { window.__kzAnswers[name] = {ok: v}; },"
                         " (e) => { window.__kzAnswers[name] = {err: e}; }); return true;");
    ASSERT_TRUE(r) << r.error();
  }
  // The answer to the call sent as `name`; null while it has none.
  static json answer(Shell& s, const std::string& name) {
    auto r = s.call_page("return (window.__kzAnswers || {})[" + json(name).dump() + "] ?? null;");
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? json::parse(*r) : json();
  }

  static kz::testing::TempDir* xdg_;
  static fs::path* log_;
  static GTestDBus* bus_;
};
kz::testing::TempDir* OpenerPluginTest::xdg_ = nullptr;
fs::path* OpenerPluginTest::log_ = nullptr;
GTestDBus* OpenerPluginTest::bus_ = nullptr;

TEST_F(OpenerPluginTest, OpensPathsAndUrlsInScopeThroughTheDefaultApplication) {
  const std::string bad_name = std::string("caf\xe9") + ".txt";
  const fs::path media = fs::canonical(tmp_.path()) / "media";
  fs::create_directories(media / "USBSTICK");
  std::ofstream(media / "USBSTICK" / "clip.txt") << "x";
  std::ofstream(home_ / "notes.txt") << "x";
  fs::create_directories(home_ / ".hidden");
  std::ofstream(home_ / ".hidden" / "h.txt") << "x";
  std::ofstream(home_ / bad_name) << "x";
  std::ofstream(outside_ / "f.txt") << "x";
  fs::create_directory_symlink(outside_, home_ / "out");
  const std::string H = home_.string();
  const std::string O = outside_.string();
  json bad_bytes = json::array();
  for (unsigned char c : H + "/" + bad_name) bad_bytes.push_back(c);

  struct Case {
    std::string command;
    json args;
    json want;
    std::string recorded;  // what the default application received ("" = nothing): a local path for a file
  };
  const std::string outside_rel = H + "/../outside/f.txt";
  const std::vector<Case> cases = {
      {"open_path", {{"path", H + "/notes.txt"}}, ok(nullptr), H + "/notes.txt"},
      {"open_path", {{"path", H + "/.hidden/h.txt"}}, ok(nullptr), H + "/.hidden/h.txt"},
      {"open_path", {{"path", bad_bytes}}, ok(nullptr), H + "/" + bad_name},
      {"open_path", {{"path", (media / "USBSTICK" / "clip.txt").string()}}, ok(nullptr), (media / "USBSTICK" / "clip.txt").string()},
      {"open_path", {{"path", H}}, ok(nullptr), H},
      {"open_path", {{"path", H + "/out/f.txt"}},
       err("forbidden path: " + H + "/out/f.txt (resolves to " + O + "/f.txt) is outside the allowed folders"), ""},
      {"open_path", {{"path", outside_rel}}, err("forbidden path: " + outside_rel + " is outside the allowed folders"), ""},
      {"open_path", {{"path", "/etc/passwd"}}, err("forbidden path: /etc/passwd is outside the allowed folders"), ""},
      {"open_path", {{"path", H + "/missing.txt"}}, err("no such file or folder: " + H + "/missing.txt"), ""},
      {"open_path", {{"path", H + "/notes.txt"}, {"with", "firefox"}},
       err("opening with a named application is not supported"), ""},
      {"open_url", {{"url", "https://example.com/a?b=c"}}, ok(nullptr), "https://example.com/a?b=c"},
      {"open_url", {{"url", "http://example.com"}}, ok(nullptr), "http://example.com"},
      {"open_url", {{"url", "mailto:someone@example.com"}}, ok(nullptr), "mailto:someone@example.com"},
      {"open_url", {{"url", "tel:+15551234"}}, ok(nullptr), "tel:+15551234"},
      {"open_url", {{"url", "file:///etc/passwd"}},
       err("URL not allowed: file:///etc/passwd (its scheme is not one the opener opens)"), ""},
      {"open_url", {{"url", "javascript:alert(1)"}},
       err("URL not allowed: javascript:alert(1) (its scheme is not one the opener opens)"), ""},
      {"open_url", {{"url", "https:///no-host"}}, err("URL not allowed: https:///no-host (no host)"), ""},
      {"open_url", {{"url", "https://a b"}}, err("URL not allowed: https://a b (control characters or spaces)"), ""},
      {"open_url", {{"url", "example.com"}}, err("URL not allowed: example.com (no scheme)"), ""},
  };
  ctx_.home_dir = home_;
  drive(options({opener_plugin(ctx_, {media.string()})}), [&](Shell& s) {
    size_t expected = 0;
    for (const auto& c : cases) {
      EXPECT_EQ(invoke(s, "opener", c.command, c.args), c.want) << c.command << " " << c.args.dump();
      if (!c.recorded.empty()) {
        ++expected;
        auto got = opened_after(expected);
        ASSERT_EQ(got.size(), expected) << c.args.dump();
        EXPECT_EQ(got.back(), c.recorded);
      }
    }
    // Refused calls started nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(opened().size(), expected);
  });
}

TEST_F(OpenerPluginTest, RevealAndSharesGoToTheFileManagerOrTheFolderWhenNoneAnswers) {
  std::ofstream(home_ / "notes.txt") << "x";
  std::ofstream(home_ / "b.txt") << "x";
  std::ofstream(outside_ / "f.txt") << "x";
  fs::create_symlink(outside_ / "f.txt", home_ / "escape.txt");
  const std::string H = home_.string();
  drive(options({opener_plugin(ctx_, std::vector<std::string>{})}), [&](Shell& s) {
    // No file manager on the bus: the item's folder opens, a share goes to the default folder app.
    EXPECT_EQ(invoke(s, "opener", "reveal_item_in_dir", {{"path", H + "/notes.txt"}}), ok(nullptr));
    EXPECT_EQ(opened_after(1), std::vector<std::string>{H});
    EXPECT_EQ(invoke(s, "opener", "open_url", {{"url", "smb://nas.local/Media"}}), ok(nullptr));
    EXPECT_EQ(opened_after(2), (std::vector<std::string>{H, "smb://nas.local/Media"}));

    FakeFileManager fm(g_test_dbus_get_bus_address(bus_));
    ASSERT_TRUE(fm.ready());
    EXPECT_EQ(invoke(s, "opener", "reveal_item_in_dir", {{"paths", {H + "/notes.txt", H + "/b.txt"}}}), ok(nullptr));
    EXPECT_EQ(invoke(s, "opener", "open_url", {{"url", "nfs://server/export"}}), ok(nullptr));
    EXPECT_EQ(invoke(s, "opener", "reveal_item_in_dir", {{"path", H + "/escape.txt"}}),
              err("forbidden path: " + H + "/escape.txt (resolves to " + outside_.string() +
                  "/f.txt) is outside the allowed folders"));
    EXPECT_EQ(invoke(s, "opener", "reveal_item_in_dir", {{"path", "/etc/passwd"}}),
              err("forbidden path: /etc/passwd is outside the allowed folders"));
    using Calls = std::vector<std::pair<std::string, std::vector<std::string>>>;
    EXPECT_EQ(fm.calls(), (Calls{{"ShowItems", {uri(home_ / "notes.txt"), uri(home_ / "b.txt")}},
                                {"ShowFolders", {"nfs://server/export"}}}));
    EXPECT_EQ(opened().size(), 2u);
  });
}

// A file manager that does not answer holds up only the call that asked it: the window's other
// calls, another opening among them, are answered meanwhile, and the show is answered when the
// file manager has done it. What is under way at once is bounded; a call beyond is refused at once.
TEST_F(OpenerPluginTest, ADesktopThatDoesNotAnswerHoldsUpOnlyItsOwnCall) {
  std::ofstream(home_ / "notes.txt") << "x";
  std::ofstream(home_ / "b.txt") << "x";
  const std::string H = home_.string();
  FakeFileManager fm(g_test_dbus_get_bus_address(bus_), /*holds=*/true);
  ASSERT_TRUE(fm.ready());
  OpenerOptions o;
  o.file_manager_wait = std::chrono::hours(1);  // the show waits for as long as the file manager takes
  o.max_launches = 2;
  drive(options({opener_plugin(ctx_, std::move(o)), os_plugin()}), [&](Shell& s) {
    send(s, "first", "plugin:opener|reveal_item_in_dir", {{"path", H + "/notes.txt"}});
    ASSERT_TRUE(eventually([&] { return fm.calls().size() == 1; })) << "the file manager was not asked";

    send(s, "platform", "plugin:os|platform", json::object());
    send(s, "other", "plugin:opener|open_path", {{"path", H + "/b.txt"}});
    EXPECT_TRUE(eventually([&] { return answer(s, "platform") == ok("linux") && answer(s, "other") == ok(nullptr); }))
        << answer(s, "platform") << " " << answer(s, "other");
    EXPECT_EQ(opened_after(1), std::vector<std::string>{H + "/b.txt"});
    EXPECT_EQ(answer(s, "first"), nullptr) << "the show was answered before the file manager answered";

    // The second show makes the limit's worth under way: the next call is refused at once.
    send(s, "second", "plugin:opener|reveal_item_in_dir", {{"paths", {H + "/b.txt"}}});
    ASSERT_TRUE(eventually([&] { return fm.calls().size() == 2; })) << "the file manager was not asked again";
    EXPECT_EQ(invoke(s, "opener", "open_path", {{"path", H + "/notes.txt"}}),
              err("the desktop is still busy with 2 earlier requests to open something"));
    EXPECT_EQ(answer(s, "first"), nullptr);

    fm.release();
    EXPECT_TRUE(eventually([&] { return answer(s, "first") == ok(nullptr) && answer(s, "second") == ok(nullptr); }))
        << answer(s, "first") << " " << answer(s, "second");
    // Once they are done, the opener takes new work again; nothing fell back on opening a folder.
    EXPECT_EQ(invoke(s, "opener", "open_path", {{"path", H + "/notes.txt"}}), ok(nullptr));
    EXPECT_EQ(opened_after(2), (std::vector<std::string>{H + "/b.txt", H + "/notes.txt"}));
  });
  using Calls = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(fm.calls(), (Calls{{"ShowItems", {uri(home_ / "notes.txt")}}, {"ShowItems", {uri(home_ / "b.txt")}}}));
}

// A call of the window's that takes long (here the test's own os|platform, which waits until it
// is let go) does not hold up the opener: its commands start as they arrive.
TEST_F(OpenerPluginTest, StartsWithoutWaitingForTheWindowsOtherCalls) {
  std::ofstream(home_ / "notes.txt") << "x";
  const std::string H = home_.string();
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  Plugin slow{"os", {{"platform", [gate](std::string_view) -> std::expected<std::string, std::string> {
                          std::unique_lock lock(gate->mu);
                          gate->entered = true;
                          gate->cv.wait(lock, [&] { return gate->open; });
                          return "null";
                        }}}};
  auto let_go = [gate] {
    {
      std::lock_guard lock(gate->mu);
      gate->open = true;
    }
    gate->cv.notify_all();
  };
  drive(options({opener_plugin(ctx_, std::vector<std::string>{}), std::move(slow)}), [&](Shell& s) {
    send(s, "slow", "plugin:os|platform", json::object());
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(gate->mu);
      return gate->entered;
    })) << "the slow call did not start";
    send(s, "open", "plugin:opener|open_path", {{"path", H + "/notes.txt"}});
    EXPECT_TRUE(eventually([&] { return answer(s, "open") == ok(nullptr); })) << answer(s, "open");
    EXPECT_EQ(opened_after(1), std::vector<std::string>{H + "/notes.txt"});
    EXPECT_EQ(answer(s, "slow"), nullptr) << "the slow call ended before the opening was answered";
    let_go();
    EXPECT_TRUE(eventually([&] { return answer(s, "slow") == ok(nullptr); })) << answer(s, "slow");
  });
  let_go();
}

// The person's volumes are asked for at every call: a disk mounted while the window is open can
// be opened from, and one taken away no longer can.
TEST_F(OpenerPluginTest, TakesThePersonsVolumesAsTheyAreAtEachCall) {
  const fs::path disk = outside_ / "Disk";
  fs::create_directories(disk / "Media");
  std::ofstream(disk / "Media" / "clip.txt") << "x";
  auto mounted = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  OpenerOptions o;
  o.volumes = [mounted, mu] {
    std::lock_guard lock(*mu);
    return *mounted;
  };
  const std::string clip = (disk / "Media" / "clip.txt").string();
  const json refused = err("forbidden path: " + clip + " is outside the allowed folders");
  drive(options({opener_plugin(ctx_, std::move(o))}), [&](Shell& s) {
    EXPECT_EQ(invoke(s, "opener", "open_path", {{"path", clip}}), refused);
    {
      std::lock_guard lock(*mu);
      *mounted = {"/", disk.string()};
    }
    EXPECT_EQ(invoke(s, "opener", "open_path", {{"path", clip}}), ok(nullptr));
    EXPECT_EQ(opened_after(1), std::vector<std::string>{clip});
    // The system volume among them opens nothing of the system's.
    EXPECT_EQ(invoke(s, "opener", "open_path", {{"path", "/etc/passwd"}}),
              err("forbidden path: /etc/passwd is outside the allowed folders"));
    {
      std::lock_guard lock(*mu);
      mounted->clear();
    }
    EXPECT_EQ(invoke(s, "opener", "open_path", {{"path", clip}}), refused);
  });
  EXPECT_EQ(opened().size(), 1u);
}

// A path an item of the library names opens, and is shown in its folder, only when the library's
// one road to an item's file opens that item's file there, even inside the home folder; else the
// answer is the library's own (nothing there: not on this computer; refused: why). A path no item
// names is judged by the scope as before.
TEST_F(OpenerPluginTest, APathAnItemNamesIsTheLibrarysToAnswerFor) {
  const std::string H = home_.string();
  for (const char* name : {"card.jpg", "linked.mp4", "mine.txt", "stray.txt"}) std::ofstream(home_ / name) << "x";
  const fs::path away = outside_ / "away.txt";
  std::ofstream(away) << "x";
  using Kind = NamedFileVerdict::Kind;
  const std::map<std::string, NamedFileVerdict> verdicts = {
      {H + "/card.jpg", {Kind::Missing, "no volume of the person's is mounted at " + H}},
      {H + "/linked.mp4", {Kind::Refused, "a link is on the way to it"}},
      {H + "/mine.txt", {Kind::Opens, {}}},
      {away.string(), {Kind::Opens, {}}},
  };
  OpenerOptions o;
  o.named_files = [verdicts](const std::vector<fs::path>& spellings) {
    for (const auto& p : spellings) {
      if (auto v = verdicts.find(p.string()); v != verdicts.end()) return v->second;
    }
    return NamedFileVerdict{};
  };
  struct Case {
    const char* command;
    std::string path;
    json answer;
  };
  const Case cases[] = {
      {"open_path", H + "/card.jpg",
       err("item file not on this computer: " + H + "/card.jpg: no volume of the person's is mounted at " + H)},
      {"reveal_item_in_dir", H + "/card.jpg",
       err("item file not on this computer: " + H + "/card.jpg: no volume of the person's is mounted at " + H)},
      {"open_path", H + "/linked.mp4", err("item file refused: " + H + "/linked.mp4: a link is on the way to it")},
      {"reveal_item_in_dir", H + "/linked.mp4", err("item file refused: " + H + "/linked.mp4: a link is on the way to it")},
      {"open_path", H + "/mine.txt", ok(nullptr)},
      {"open_path", away.string(), ok(nullptr)},
      {"open_path", H + "/stray.txt", ok(nullptr)},
  };
  drive(options({opener_plugin(ctx_, std::move(o))}), [&](Shell& s) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.command) + " " + c.path);
      EXPECT_EQ(invoke(s, "opener", c.command, {{"path", c.path}}), c.answer);
    }
    EXPECT_EQ(opened_after(3), (std::vector<std::string>{H + "/mine.txt", away.string(), H + "/stray.txt"}));
  });
}

// The commands' work runs where the application says (its runtime, whose work the exit waits
// for), and the question whether an item names a file is asked there: no thread of the opener's
// own is left reading the library while the process exits. Each command, answered or refused.
TEST_F(OpenerPluginTest, ItsWorkAndTheLibrarysAnswerRunWhereTheApplicationSays) {
  const fs::path named = outside_ / "named.txt";
  std::ofstream(named) << "x";
  struct Lane {
    std::mutex mu;
    std::vector<std::thread> threads;
    std::set<std::thread::id> ids;
    std::vector<std::thread::id> asked_on;
  };
  auto lane = std::make_shared<Lane>();
  OpenerOptions o;
  o.spawn = [lane](std::function<void()> work) {
    std::lock_guard lock(lane->mu);
    lane->threads.emplace_back(std::move(work));
    lane->ids.insert(lane->threads.back().get_id());
  };
  o.named_files = [lane, named](const std::vector<fs::path>& spellings) {
    std::lock_guard lock(lane->mu);
    lane->asked_on.push_back(std::this_thread::get_id());
    const bool names = std::find(spellings.begin(), spellings.end(), named) != spellings.end();
    return NamedFileVerdict{names ? NamedFileVerdict::Kind::Opens : NamedFileVerdict::Kind::NotNamed, {}};
  };
  struct Case {
    const char* command;
    json args;
    json answer;
  };
  const std::string other = (outside_ / "other.txt").string();
  std::ofstream(other) << "x";
  const Case cases[] = {
      {"open_path", {{"path", named.string()}}, ok(nullptr)},
      {"open_path", {{"path", other}}, err("forbidden path: " + other + " is outside the allowed folders")},
      {"reveal_item_in_dir", {{"path", other}}, err("forbidden path: " + other + " is outside the allowed folders")},
  };
  drive(options({opener_plugin(ctx_, std::move(o))}), [&](Shell& s) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
      EXPECT_EQ(invoke(s, "opener", c.command, c.args), c.answer);
    }
  });
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(lane->mu);
    threads.swap(lane->threads);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(threads.size(), std::size(cases)) << "every command's work went through the application's lane";
  ASSERT_FALSE(lane->asked_on.empty());
  for (const auto& id : lane->asked_on) EXPECT_TRUE(lane->ids.contains(id)) << "the library was asked elsewhere";
  EXPECT_EQ(opened_after(1), std::vector<std::string>{named.string()});
}

}  // namespace
}  // namespace kz::shell
