/*
 * Drives the shell's plugins without a window, by handing JSON text to their command handlers and
 * checking the answers and side effects. Most tests build a plugin from the fixture's context,
 * whose folders lie in a temporary directory, and go through one helper that turns JSON into
 * handler text and back. Files, log output and emitted events are then inspected directly, so a
 * handler's answer is not taken as proof of its effect. Tests that change process-wide state
 * (working directory, logger, environment) put it back themselves.
 */
#include "desktop-shell/plugins.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>
#include <nlohmann/json.hpp>

#include "observability/log.hpp"
#include "observability/log_files.hpp"
#include "observability/sinks.hpp"
#include "test-support/env.hpp"

namespace kz::shell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Searches only the plugin's synchronous `commands`. A handler's refusal and an unknown command
// both come back as the error; an answer that is not valid JSON makes the parse throw.
std::expected<json, std::string> call(const Plugin& p, std::string_view command, const json& args = json::object()) {
  for (const auto& [name, handler] : p.commands) {
    if (name != command) continue;
    auto r = handler(args.dump());
    if (!r) return std::unexpected(r.error());
    return json::parse(*r);
  }
  return std::unexpected("no command " + std::string(command));
}

class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are only paths: no folder is created here, so a test that needs one beforehand makes
    // it itself.
    ctx_.data_dir = dir_ / "data";
    ctx_.cache_dir = dir_ / "cache";
    ctx_.log_dir = dir_ / "data" / "logs";
    ctx_.home_dir = dir_;
    ctx_.version = "1.3.0";
  }
  kz::testing::TempDir tmp_;
  // Initialised from `tmp_`, so it must stay declared after it.
  const fs::path dir_ = tmp_.path();
  PluginContext ctx_;
};

TEST_F(PluginsTest, StoreKeepsValuesAcrossReloadsAndStaysInsideTheDataFolder) {
  {
    Plugin store = store_plugin(ctx_);
    ASSERT_TRUE(call(store, "set", {{"path", "prefs.json"}, {"key", "theme"}, {"value", {{"dark", true}}}}));
    EXPECT_EQ(call(store, "get", {{"path", "prefs.json"}, {"key", "theme"}}).value(), (json{{"dark", true}}));
    EXPECT_EQ(call(store, "has", {{"path", "prefs.json"}, {"key", "nope"}}).value(), false);
    EXPECT_EQ(call(store, "length", {{"path", "prefs.json"}}).value(), 1);
  }
  // The first plugin is gone and no "save" was sent, yet the value must be on disk.
  EXPECT_EQ(json::parse(std::ifstream(ctx_.data_dir / "prefs.json")), (json{{"theme", {{"dark", true}}}}));
  // A second instance shares no memory with the first, so the key it lists can only come from the
  // file.
  Plugin fresh = store_plugin(ctx_);
  EXPECT_EQ(call(fresh, "keys", {{"path", "prefs.json"}}).value(), json::array({"theme"}));
  EXPECT_EQ(call(fresh, "delete", {{"path", "prefs.json"}, {"key", "theme"}}).value(), true);
  EXPECT_EQ(call(fresh, "entries", {{"path", "prefs.json"}}).value(), json::array());

  // A store path must be a plain file name: "a/b.json" would stay inside the data folder and is
  // refused all the same.
  for (const char* bad : {"../escape.json", "/etc/passwd", "a/b.json", "..", ""}) {
    auto r = call(fresh, "set", {{"path", bad}, {"key", "k"}, {"value", 1}});
    EXPECT_FALSE(r) << bad;
  }
  // This is where "../escape.json" would land when resolved from the data folder.
  EXPECT_FALSE(fs::exists(dir_ / "escape.json"));
  EXPECT_FALSE(call(fresh, "get", {{"path", "prefs.json"}}));  // key missing
}

TEST_F(PluginsTest, AStoreFileThatIsNotAnObjectIsSetAsideNotOverwritten) {
  fs::create_directories(ctx_.data_dir);
  std::ofstream(ctx_.data_dir / "settings.json") << "{\"app.theme\": \"dark\",";  // cut short
  Plugin store = store_plugin(ctx_);
  // The unreadable file does not block writing: the store starts again from an empty object, so
  // only "k" is in the new file.
  ASSERT_TRUE(call(store, "set", {{"path", "settings.json"}, {"key", "k"}, {"value", 1}}));
  EXPECT_EQ(json::parse(std::ifstream(ctx_.data_dir / "settings.json")), (json{{"k", 1}}));
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(ctx_.data_dir)) {
    // The rest of the name is left open, so the copy is found by its prefix.
    if (e.path().filename().string().starts_with("settings.json.corrupt-")) {
      std::ifstream in(e.path());
      kept.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  // Comparing the whole list checks both that exactly one copy was kept and that its text is
  // unchanged.
  EXPECT_EQ(kept, std::vector<std::string>{"{\"app.theme\": \"dark\","});
}

TEST_F(PluginsTest, StoreWithoutADataFolderWritesNothing) {
  // No data folder (no home could be found): nothing lands in the working directory.
  fs::create_directories(dir_ / "cwd");
  const fs::path before = fs::current_path();
  // With an empty data folder a relative "prefs.json" would resolve against the working directory,
  // so an empty folder is made current to catch it.
  fs::current_path(dir_ / "cwd");
  PluginContext ctx = ctx_;
  ctx.data_dir.clear();
  Plugin store = store_plugin(ctx);
  auto set = call(store, "set", {{"path", "prefs.json"}, {"key", "k"}, {"value", 1}});
  auto saved = call(store, "save", {{"path", "prefs.json"}});
  // Restored before the assertions, because a failing ASSERT returns at once and would leave later
  // tests in this folder.
  fs::current_path(before);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "the store has no data folder");
  EXPECT_FALSE(saved);
  EXPECT_TRUE(fs::is_empty(dir_ / "cwd"));
}

TEST_F(PluginsTest, PathResolvesTheApplicationFolders) {
  Plugin path = path_plugin(ctx_);
  EXPECT_EQ(call(path, "resolve_directory", {{"directory", "appData"}}).value(), ctx_.data_dir.string());
  // The path is normalised as text: "x/.." cancels out, though no folder "x" exists, leaving
  // core.log in the log folder.
  EXPECT_EQ(call(path, "resolve_directory", {{"directory", "appLog"}, {"path", "x/../core.log"}}).value(),
            (ctx_.log_dir / "core.log").string());
  EXPECT_FALSE(call(path, "resolve_directory", {{"directory", "desktop"}}));
  EXPECT_EQ(call(path, "join", {{"paths", {"/a", "b/../c", "d.txt"}}}).value(), "/a/c/d.txt");
  // The extension comes without its dot and keeps its case.
  EXPECT_EQ(call(path, "extname", {{"path", "/x/clip.MP4"}}).value(), "MP4");
  EXPECT_EQ(call(path, "basename", {{"path", "/x/clip.mp4"}}).value(), "clip.mp4");
  EXPECT_EQ(call(path, "is_absolute", {{"path", "rel/x"}}).value(), false);
}

TEST_F(PluginsTest, DeepLinksAreAnnouncedAndRemembered) {
  auto links = std::make_shared<DeepLinks>(std::vector<std::string>{"kelmozib"});
  Plugin plugin = deep_link_plugin(links);
  // Before any link arrives the answer is JSON null, not an empty array.
  EXPECT_EQ(call(plugin, "get_current").value(), json());

  std::vector<std::pair<std::string, std::string>> emitted;
  auto emit = [&](std::string_view c, std::string_view p) { emitted.emplace_back(c, p); };
  // The first argument equals the scheme's name but has no colon, so it is no link; without links
  // nothing is emitted.
  EXPECT_TRUE(links->handle_args({"kelmozib", "--flag", "/tmp/file"}, emit).empty());
  EXPECT_TRUE(emitted.empty());
  // Only the first address counts: "kelmozibx" merely begins with the scheme, and "kelmozib:" has
  // nothing after the colon.
  auto urls = links->handle_args({"kelmozib", "kelmozib://open/media/7", "kelmozibx://no", "kelmozib:"}, emit);
  EXPECT_EQ(urls, std::vector<std::string>{"kelmozib://open/media/7"});
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, "deep-link://new-url");
  EXPECT_EQ(json::parse(emitted[0].second), json::array({"kelmozib://open/media/7"}));
  EXPECT_EQ(call(plugin, "get_current").value(), json::array({"kelmozib://open/media/7"}));
}

TEST_F(PluginsTest, ProcessAndEventForwardToTheApplication) {
  int exit_code = -1;
  std::vector<std::string> emitted;
  // The callbacks are set before the plugins are built from the context below.
  ctx_.exit = [&](int c) { exit_code = c; };
  ctx_.emit = [&](std::string_view c, std::string_view p) { emitted.push_back(std::string(c) + " " + std::string(p)); };
  EXPECT_TRUE(call(process_plugin(ctx_), "exit", {{"code", 3}}));
  EXPECT_EQ(exit_code, 3);
  EXPECT_TRUE(call(event_plugin(ctx_), "emit", {{"event", "ui:ping"}, {"payload", {{"n", 1}}}}));
  // The payload reaches the application as compact JSON text, not as a parsed value.
  EXPECT_EQ(emitted, std::vector<std::string>{"ui:ping {\"n\":1}"});
  EXPECT_FALSE(call(event_plugin(ctx_), "emit", json::object()));
  EXPECT_EQ(call(app_plugin(ctx_), "version").value(), "1.3.0");
  EXPECT_EQ(call(os_plugin(), "platform").value(), "linux");
}

// The page's log lines go to webview.log, and only there, each as one JSON line with the
// page's text whole (names, colons and quotes included).
TEST_F(PluginsTest, ThePagesLogLinesGoToTheWebviewLogOnly) {
  obs::LogDirSlot slot;
  auto targets = obs::app_log_targets(obs::PlainFormat{}, false, slot);
  targets.erase(targets.begin());  // not standard output
  // Taken before the installation replaces the logger, so that it can be restored below.
  auto previous = obs::logger();
  auto dispatcher = obs::install_app_logging(std::move(targets));
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  // The targets were built before the folder was known; the slot tells them where to write.
  slot.install(logs);
  const std::string line = "command library_inspect_snapshot failed (INVALID_PARAM): \"/home/u/x.db\" does not exist";
  const auto plugin = log_plugin();
  EXPECT_EQ(call(plugin, "log", {{"level", 2}, {"message", line}}), json());
  EXPECT_EQ(call(plugin, "log", {{"level", 1}, {"message", "a=b c"}}), json());
  // Lines may still be queued in the dispatcher, so they are flushed before the files are read.
  dispatcher->flush();
  obs::set_logger(previous);
  auto lines_of = [&](const char* name) {
    std::vector<json> out;
    std::ifstream in(logs / name);
    // A line that is not JSON becomes a discarded value instead of throwing, and so still counts.
    // A missing file gives no lines.
    for (std::string l; std::getline(in, l);) out.push_back(json::parse(l, nullptr, false));
    return out;
  };
  const auto web = lines_of("webview.log");
  ASSERT_EQ(web.size(), 2u);
  EXPECT_EQ(web[0]["message"], line);
  EXPECT_EQ(web[0]["level"], "WARN") << web[0].dump();
  EXPECT_EQ(web[1]["message"], "a=b c");
  EXPECT_EQ(web[1]["level"], "ERROR") << web[1].dump();
  for (const char* other : {"core.log", "telemetry.log", "private.log"}) EXPECT_TRUE(lines_of(other).empty()) << other;
}

TEST(OsPluginLocale, ReadFromTheEnvironmentLikeTheDesktop) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* expected;
  };
  // Null means unset. The first non-empty variable decides, in the order LC_ALL, LC_MESSAGES,
  // LANG; "sr_RS.UTF-8@latin" loses everything from the dot and becomes "sr-RS". "C" counts as a
  // choice: it gives "en-US" and does not fall through to LANG.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "en-US"},
      {nullptr, nullptr, "de_DE.UTF-8", "de-DE"},
      {nullptr, nullptr, "sr_RS.UTF-8@latin", "sr-RS"},
      {nullptr, nullptr, "fr", "fr"},
      {nullptr, "it_IT.UTF-8", "de_DE.UTF-8", "it-IT"},
      {"pt_BR.UTF-8", "it_IT.UTF-8", "de_DE.UTF-8", "pt-BR"},
      {"", "", "de_DE.UTF-8", "de-DE"},
      {"C", nullptr, "de_DE.UTF-8", "en-US"},
      {"C.UTF-8", nullptr, "de_DE.UTF-8", "en-US"},
      {nullptr, nullptr, "POSIX", "en-US"},
  };
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> saved;
  // Copied into strings because later setenv calls may invalidate what getenv returned; nullopt
  // keeps unset apart from empty.
  for (const char* n : names) saved.push_back(std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt);
  for (const auto& c : cases) {
    const char* values[] = {c.lc_all, c.lc_messages, c.lang};
    for (int i = 0; i < 3; ++i) {
      if (values[i]) ::setenv(names[i], values[i], 1);
      else ::unsetenv(names[i]);
    }
    EXPECT_EQ(environment_locale(), c.expected) << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-")
                                                << " " << (c.lang ? c.lang : "-");
    EXPECT_EQ(call(os_plugin(), "locale").value(), json(c.expected));
  }
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) ::setenv(names[i], saved[i]->c_str(), 1);
    else ::unsetenv(names[i]);
  }
}

}  // namespace
}  // namespace kz::shell

namespace kz::shell {
namespace {

// Shares a counter with the test, so the marker's use count shows how many of these objects are
// still alive.
struct Held final : Resource {
  explicit Held(std::shared_ptr<int> alive) : alive(std::move(alive)) {}
  std::shared_ptr<int> alive;
};

TEST(ResourcesPlugin, CloseDropsTheHeldObjectOnceAndNamesUnknownIds) {
  auto table = std::make_shared<ResourceTable>();
  auto marker = std::make_shared<int>(7);
  auto first = table->add(std::make_shared<Held>(marker));
  auto second = table->add(std::make_shared<Held>(marker));
  EXPECT_NE(first, second);
  // The test's own pointer plus one for each of the two held objects.
  EXPECT_EQ(marker.use_count(), 3);
  EXPECT_TRUE(table->get<Held>(first));
  Plugin resources = resources_plugin(table);
  ASSERT_EQ(resources.commands.size(), 1u);
  auto& close = resources.commands[0].second;
  EXPECT_EQ(close(json{{"rid", first}}.dump()).value(), "null");
  EXPECT_EQ(marker.use_count(), 2);
  EXPECT_FALSE(table->get<Held>(first));
  EXPECT_EQ(close(json{{"rid", first}}.dump()).error(), "no resource with id " + std::to_string(first));
  // Missing, negative, text, and not an object at all: only an unsigned number under "rid" is
  // accepted.
  for (const char* bad : {"{}", "{\"rid\":-1}", "{\"rid\":\"1\"}", "[]"}) EXPECT_FALSE(close(bad)) << bad;
  // Ids are not handed out again after a close.
  EXPECT_GT(table->add(std::make_shared<Held>(marker)), second);
}

}  // namespace
}  // namespace kz::shell
