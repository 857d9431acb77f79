// Real WebDAV clients (cadaver, rclone, litmus) against the WebDAV server showing the fixture
// library, over 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include "fs-support-testing/files.hpp"
#include "lan-webdav/dav_server.hpp"
#include "platform/lan_address.hpp"
#include "webdav/webdav_test_fixture.hpp"

namespace kz::webdav {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using Shell = fs_support::testing::CommandRun;
Shell run(const std::string& line) { return fs_support::testing::run_command_with_errors(line); }
using fs_support::testing::read_file;

// Starts a real server on the fixture's backend for each test, so the clients go through HTTP and
// not through backend calls.
class WebdavClientsTest : public test::WebdavLibraryFixture {
 protected:
  void SetUp() override {
    WebdavLibraryFixture::SetUp();
    // A skip or fatal failure in the base SetUp ends that function alone, so it has to be asked
    // for here; the backend would not exist yet.
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    lan_webdav::WebdavOptions options;
    options.bind_address = "127.0.0.1";
    options.preferred_port = 0;
    server_ = std::make_shared<lan_webdav::WebdavServer>("KelmoZib", backend_, server_runtime_,
                                                         std::make_shared<platform::FixedLanAddressProbe>("127.0.0.1"),
                                                         options);
    auto status = lan_webdav::start_webdav_server(*server_);
    ASSERT_TRUE(status.has_value()) << status.error();
    // The port is taken from the started server's status, since the 0 in the options names no
    // particular one.
    url_ = "http://127.0.0.1:" + std::to_string(*status->port) + "/";
  }
  void TearDown() override {
    // The server goes before the base class lets go of the backend it serves. server_ is null when
    // SetUp returned early.
    if (server_) (void)lan_webdav::stop_webdav_server(*server_);
    server_.reset();
    WebdavLibraryFixture::TearDown();
  }

  std::shared_ptr<app_support::Runtime> server_runtime_ = std::make_shared<app_support::Runtime>();
  std::shared_ptr<lan_webdav::WebdavServer> server_;
  std::string url_;
};

TEST_F(WebdavClientsTest, CadaverListsReadsAndCannotWrite) {
  const fs::path work = dir_ / "cadaver";
  fs::create_directories(work);
  const fs::path script = work / "script";
  // The stream is a temporary and closes at the end of the statement, so the script is complete on
  // disk before cadaver reads it. lcd makes the downloads land in the work folder.
  std::ofstream(script) << "ls\ncd Movies/2024\nls\nlcd " << work.string() << "\nget Trip.mp4 got.mp4\n"
                        << "get Trip.english.srt got.srt\nput " << script.string() << " new.txt\nmkcol Fresh\n"
                        << "delete Trip.en.srt\nquit\n";
  // HOME points to the work folder, so cadaver does not pick up the settings of whoever runs the
  // test.
  const Shell r = run("cd '" + work.string() + "' && HOME='" + work.string() + "' cadaver -t '" + url_ + "' < '" +
                      script.string() + "'");
  for (const char* shown : {"Coll:   Movies", "Coll:   Photos", "Coll:   Photos (2)", "Coll:   Bulk", "Trip.mp4",
                            "Trip.en.srt", "Trip.english.srt"}) {
    EXPECT_THAT(r.out, HasSubstr(shown)) << r.out;
  }
  EXPECT_THAT(r.out, Not(HasSubstr("cover.jpg")));
  EXPECT_EQ(read_file(work / "got.mp4"), read_file(dir_of("2024") / "Trip.mp4"));
  // cmp fails on a file it cannot open, so this also shows that the download exists.
  EXPECT_EQ(run("cmp '" + (work / "got.mp4").string() + "' '" + (dir_of("2024") / "Trip.mp4").string() + "'").status, 0);
  EXPECT_EQ(read_file(work / "got.srt"), read_file(dir_of("2024") / "english.srt"));
  EXPECT_THAT(r.out, HasSubstr("405 Method Not Allowed"));
  // A refusal in the output is not enough: the disk must show that put, mkcol and delete changed
  // nothing.
  EXPECT_FALSE(fs::exists(dir_of("2024") / "new.txt"));
  EXPECT_FALSE(fs::exists(dir_of("2024") / "Fresh"));
  EXPECT_TRUE(fs::exists(dir_of("2024") / "Trip.en.srt"));
}

TEST_F(WebdavClientsTest, RcloneCopiesThePublicTree) {
  const fs::path copy = dir_ / "rclone-copy";
  // The Bulk media are rows without files on disk (they page the browser): left out of the copy.
  const Shell r = run("HOME='" + dir_.path().string() + "' RCLONE_CONFIG=/dev/null rclone copy --exclude '/Bulk/**' "
                      "--webdav-url '" + url_ + "' :webdav: '" + copy.string() + "'");
  // A failed copy may leave no folder to walk, so the test stops here.
  ASSERT_EQ(r.status, 0) << r.out;
  // Copy path -> the library file it must equal.
  std::map<std::string, fs::path> expected = {
      {"Movies/2024/Trip.mp4", dir_of("2024") / "Trip.mp4"},
      {"Movies/2024/Trip.en.srt", dir_of("2024") / "Trip.en.srt"},
      {"Movies/2024/Trip.english.srt", dir_of("2024") / "english.srt"},
      {"Photos/sunset.jpg", dir_of("Photos") / "sunset.jpg"},
      {"Photos/ready.jpg", dir_of("Photos") / "ready.jpg"},
      {"Photos/anim.gif", dir_of("Photos") / "anim.gif"},
      {"Photos/dup.jpg", dir_of("Photos") / "dup.jpg"},
      {"Photos/climbing-cover.jpg", dir_of("Photos") / "climbing-cover.jpg"},
      {"Photos (2)/other.jpg", dir_of("Photos2") / "other.jpg"},
  };
  std::set<std::string> copied;
  for (const auto& e : fs::recursive_directory_iterator(copy)) {
    if (e.is_regular_file()) copied.insert(fs::relative(e.path(), copy).string());
  }
  std::set<std::string> wanted;
  for (const auto& [rel, source] : expected) {
    wanted.insert(rel);
    EXPECT_EQ(read_file(copy / rel), read_file(source)) << rel;
  }
  // The loop above covers the wanted files; comparing the sets also catches one too many, such as
  // hidden.jpg. Empty folders do not count, as only regular files are collected.
  EXPECT_EQ(copied, wanted);
  // The Bulk folder is listed whole.
  const Shell bulk = run("HOME='" + dir_.path().string() + "' RCLONE_CONFIG=/dev/null rclone lsf --webdav-url '" + url_ +
                         "' :webdav:Bulk");
  // rclone lsf prints one entry per line. second.jpg and hiddenlib.jpg also lie in Bulk but belong
  // to other libraries, so a count of 307 would mean that both leak in.
  EXPECT_EQ(std::count(bulk.out.begin(), bulk.out.end(), '\n'), test::kBulkCount) << bulk.out;
  EXPECT_THAT(bulk.out, HasSubstr("bulk-304.jpg\n"));
}

TEST_F(WebdavClientsTest, LitmusOptionsPassAndWritesAreRefused) {
  const fs::path work = dir_ / "litmus";
  fs::create_directories(work);
  // -k keeps litmus going after a failing suite; without it the later summaries would be missing.
  const Shell r = run("cd '" + work.string() + "' && TESTS='basic copymove props locks http' litmus -k '" + url_ + "'");
  for (const char* suite : {"basic", "copymove", "props", "locks", "http"}) {
    // A failure is the wanted outcome: each suite tries to create its /litmus/ collection, is
    // refused and stops after two tests.
    EXPECT_THAT(r.out, HasSubstr(std::string("<- summary for `") + suite + "': of 2 tests run: 1 passed, 1 failed. 50.0%"))
        << r.out;
  }
  EXPECT_THAT(r.out, HasSubstr("FAIL (Could not create new collection `/litmus/' for tests: 405 Method Not Allowed"));
}

}  // namespace
}  // namespace kz::webdav
