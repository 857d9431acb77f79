// The web application in a real browser, served by the real WebDAV server from the library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "app-support/runtime.hpp"
#include "lan-webdav/dav_server.hpp"
#include "platform/lan_address.hpp"
#include "webdav/webdav_test_fixture.hpp"

namespace kz::webdav::test {
namespace {

using ::testing::HasSubstr;

bool have_chromium() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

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
    base_ = "http://127.0.0.1:" + std::to_string(*status->port) + "/";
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

}  // namespace
}  // namespace kz::webdav::test
