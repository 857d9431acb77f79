// The web application in a real browser, served by the real WebDAV server from the library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app-support/runtime.hpp"
#include "lan-webdav/dav_server.hpp"
#include "platform/lan_address.hpp"
#include "webdav/webdav_test_fixture.hpp"

namespace kz::webdav::test {
namespace {

using ::testing::HasSubstr;

extern "C" char** environ;

bool have_chromium() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }
bool have_chromedriver() { return std::system("command -v chromedriver >/dev/null 2>&1") == 0; }

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class BrowserPageTest : public WebdavLibraryFixture {
 protected:
  void SetUp() override {
    WebdavLibraryFixture::SetUp();
    if (HasFatalFailure()) return;
    if (!have_chromium()) GTEST_SKIP() << "chromium is not installed";
    lan_webdav::WebdavOptions options;
    options.bind_address = "127.0.0.1";
    options.preferred_port = 0;
    server_ = std::make_shared<lan_webdav::WebdavServer>(
        "KelmoZib", backend_, server_runtime_, std::make_shared<platform::FixedLanAddressProbe>("127.0.0.1"), options);
    auto status = lan_webdav::start_webdav_server(*server_);
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(status->port);
    port_ = *status->port;
    base_ = "http://127.0.0.1:" + std::to_string(port_) + "/";
  }
  void TearDown() override {
    if (server_) (void)lan_webdav::stop_webdav_server(*server_);
    server_.reset();
    WebdavLibraryFixture::TearDown();
  }

  // Chromium, headless, on the page: its rendered DOM or (with `screenshot`) a picture of it.
  // Virtual time only moves on while the page waits for nothing, so the fetches of the page
  // (and the covers rendered on demand) complete before the budget is spent.
  std::string chromium(const std::string& hash, const std::string& mode, const std::string& extra = "") {
    const std::string profile = (dir_ / ("chromium-" + std::to_string(++runs_))).string();
    return run("timeout 120 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run "
               "--user-data-dir='" + profile + "' --window-size=1280,900 --virtual-time-budget=30000 " + extra + " " +
               mode + " '" + base_ + hash + "' 2>/dev/null");
  }

  std::shared_ptr<app_support::Runtime> server_runtime_ = std::make_shared<app_support::Runtime>();
  std::shared_ptr<lan_webdav::WebdavServer> server_;
  std::string base_;
  uint16_t port_ = 0;
  int runs_ = 0;
};

TEST_F(BrowserPageTest, ChromiumListsAFolderWithItsThumbnails) {
  const std::string dom = chromium("#/l/default/folders/Photos", "--dump-dom");
  ASSERT_THAT(dom, HasSubstr("<h1>Photos</h1>"));
  for (const char* name : {"Album", "sunset.jpg", "ready.jpg", "anim.gif", "dup.jpg"}) {
    EXPECT_THAT(dom, HasSubstr(std::string("<div class=\"name\">") + name + "</div>")) << name;
  }
  EXPECT_THAT(dom, ::testing::Not(HasSubstr("hidden.jpg")));
  // The stored cover and the one rendered on first request both arrived.
  for (const char* name : {"ready.jpg", "sunset.jpg"}) {
    const std::string src = std::string("src=\"/_kelmo/files/default/Photos/") + name + "?thumb=";
    const size_t at = dom.find(src);
    ASSERT_NE(at, std::string::npos) << name << "\n" << dom;
    const size_t tag = dom.rfind("<img", at);
    const std::string img = dom.substr(tag, dom.find('>', at) - tag);
    EXPECT_THAT(img, HasSubstr("class=\"loaded\"")) << img;
  }
  auto sunset = backend_->resolve_path({"Photos", "sunset.jpg"});
  ASSERT_TRUE(sunset && *sunset);
  EXPECT_EQ(std::get<DavFile>(**sunset).thumbnail.kind, lan_webdav::DavThumbnail::Kind::Ready);

  // A picture of it, kept when asked for (KZ_SCREENSHOT_DIR names a folder).
  const fs::path png = dir_ / "browser-folder.png";
  chromium("#/l/default/folders/Photos", "--screenshot='" + png.string() + "'");
  ASSERT_TRUE(fs::exists(png)) << png;
  EXPECT_GT(fs::file_size(png), 10'000u) << png;
  if (const char* keep = std::getenv("KZ_SCREENSHOT_DIR")) {
    fs::copy_file(png, fs::path(keep) / png.filename(), fs::copy_options::overwrite_existing);
  }
}

// Chromium driven through its WebDriver (chromedriver on loopback), with a new empty profile and
// nothing of its own on the network: it loads the page, and the page's own state is read back.
class ChromiumDriver {
 public:
  explicit ChromiumDriver(fs::path dir) : dir_(std::move(dir)) {}
  ~ChromiumDriver() {
    if (!session_.empty()) (void)call("DELETE", "/session/" + session_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Starts the driver and a browser session; an empty text when it is up.
  std::string start() {
    port_ = free_port();
    const std::string port_arg = "--port=" + std::to_string(port_);
    const std::string log_arg = "--log-path=" + (dir_ / "chromedriver.log").string();
    char* argv[] = {const_cast<char*>("chromedriver"), const_cast<char*>(port_arg.c_str()),
                    const_cast<char*>(log_arg.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawnp(&pid_, "chromedriver", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return "chromedriver could not be started";
    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
      const nlohmann::json status = call("GET", "/status").value("value", nlohmann::json::object());
      up = status.is_object() && status.value("ready", false);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!up) return "chromedriver did not come up";
    const nlohmann::json args = {"--headless",
                                 "--no-sandbox",
                                 "--disable-gpu",
                                 "--disable-quic",
                                 "--no-first-run",
                                 "--disable-background-networking",
                                 "--disable-component-update",
                                 "--disable-sync",
                                 "--window-size=1280,1600",
                                 "--user-data-dir=" + (dir_ / "profile").string()};
    const nlohmann::json caps = {
        {"capabilities",
         {{"alwaysMatch", {{"browserName", "chrome"}, {"goog:chromeOptions", {{"args", args}}}}}}}};
    const nlohmann::json made = call("POST", "/session", caps);
    const nlohmann::json value = made.value("value", nlohmann::json::object());
    session_ = value.is_object() ? value.value("sessionId", "") : "";
    if (session_.empty()) return "no browser session: " + made.dump();
    (void)call("POST", "/session/" + session_ + "/timeouts", {{"script", 120000}, {"pageLoad", 120000}});
    return "";
  }

  void open(const std::string& url) { (void)call("POST", "/session/" + session_ + "/url", {{"url", url}}); }

  // Runs an asynchronous script (it calls its last argument with the answer).
  nlohmann::json evaluate(const std::string& script) {
    return call("POST", "/session/" + session_ + "/execute/async", {{"script", script}, {"args", nlohmann::json::array()}})
        .value("value", nlohmann::json());
  }

 private:
  static uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    const fs::path request = dir_ / "webdriver-request.json";
    std::ofstream(request, std::ios::trunc) << (body.is_null() ? std::string("{}") : body.dump());
    std::string command = "curl -s --max-time 180 -X " + method + " -H 'Content-Type: application/json'";
    if (method == "POST") command += " --data-binary '@" + request.string() + "'";
    command += " 'http://127.0.0.1:" + std::to_string(port_) + path + "'";
    // Nothing (or no JSON) back, while the driver starts or after it failed: an empty object.
    auto answer = nlohmann::json::parse(::kz::webdav::test::run(command), nullptr, false);
    return answer.is_object() ? answer : nlohmann::json::object();
  }

  fs::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string session_;
};

// Connections another client opened and left idle (a mounted share, a client's connection pool),
// each holding one of the server's connection slots until its read time-out.
class IdleClients {
 public:
  IdleClients(uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        fds_.push_back(fd);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  ~IdleClients() {
    for (int fd : fds_) ::close(fd);
  }
  IdleClients(const IdleClients&) = delete;
  IdleClients& operator=(const IdleClients&) = delete;
  size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// Every tile in view shows its cover and the page's fonts load, in a real Chromium. The folder
// holds a grid of covers, so the browser fetches many of them at once, as a user's folder makes it;
// in one load other clients hold all of the server's connections idle for a while.
TEST_F(BrowserPageTest, ChromiumShowsEveryVisibleCoverAndLoadsTheFonts) {
  if (!have_chromedriver()) GTEST_SKIP() << "chromedriver is not installed";
  add_folder("Grid", "Grid", std::nullopt, lib_dir().string().substr(1) + "/Grid");
  fs::create_directories(dir_of("Grid"));
  // Half the covers are stored already, the other half are rendered when first asked for.
  constexpr int kTiles = 48;
  for (int i = 0; i < kTiles; ++i) {
    const std::string name = fmt::format("photo-{:02}.jpg", i);
    if (i % 2 == 0) {
      const int64_t id = add_media("Grid", name, 1, bytes("photo " + std::to_string(i)));
      exec("UPDATE asset_resources SET thumb_rel = 'ab/ready-cover.jpg' WHERE id = " + std::to_string(master_of(id)));
    } else {
      const std::string size = std::to_string(640 + i) + "x480";
      add_media("Grid", name, 1, [size](const fs::path& p) { video_frame::test::make_image(p, size); });
    }
  }

  const fs::path run_dir = dir_ / "chromium-grid";
  fs::create_directories(run_dir);
  ChromiumDriver browser(run_dir);
  const std::string problem = browser.start();
  ASSERT_EQ(problem, "");
  // Three loads: a fault that depends on timing shows in some of them. While the first starts,
  // other clients hold every connection the server takes, and let them go eight seconds later.
  for (int load = 0; load < 3; ++load) {
    SCOPED_TRACE("load " + std::to_string(load));
    struct Joined {
      std::thread thread;
      ~Joined() {
        if (thread.joinable()) thread.join();
      }
    } others;
    if (load == 0) {
      std::promise<void> holding;
      auto held = holding.get_future();
      others.thread = std::thread([this, &holding] {
        IdleClients idle(port_, 64);
        holding.set_value();
        std::this_thread::sleep_for(std::chrono::seconds(8));
      });
      held.wait();
    }
    browser.open(base_ + "#/l/default/folders/Grid");
    const nlohmann::json page = browser.evaluate(R"(
      const done = arguments[arguments.length - 1];
      (async () => {
        const pause = (ms) => new Promise((r) => setTimeout(r, ms));
        const inView = () => [...document.querySelectorAll(".card")].filter((c) => {
          const box = c.getBoundingClientRect();
          return box.bottom > 0 && box.top < innerHeight;
        });
        const settled = (c) => { const i = c.querySelector(".thumb img"); return !i || i.complete; };
        const until = Date.now() + 90000;
        while (Date.now() < until) {
          const cards = inView();
          if (cards.length > 0 && cards.every(settled)) break;
          await pause(100);
        }
        const faces = [...document.fonts];
        await Promise.allSettled(faces.map((f) => f.load()));
        done({
          fonts: faces.map((f) => ({ family: f.family, status: f.status })),
          tiles: inView().map((c) => {
            const img = c.querySelector(".thumb img");
            return { name: c.title, shown: !!img && img.complete && img.naturalWidth > 0 };
          }),
        });
      })();)");
    ASSERT_TRUE(page.is_object()) << page.dump();
    ASSERT_FALSE(page["fonts"].empty());
    for (const auto& face : page["fonts"]) EXPECT_EQ(face["status"], "loaded") << face.dump();
    size_t grid_tiles = 0;
    for (const auto& tile : page["tiles"]) {
      if (!tile["name"].get<std::string>().starts_with("photo-")) continue;
      ++grid_tiles;
      EXPECT_TRUE(tile["shown"].get<bool>()) << tile["name"] << " stayed blank";
    }
    EXPECT_GE(grid_tiles, 12u) << page.dump();
  }
}

}  // namespace
}  // namespace kz::webdav::test
