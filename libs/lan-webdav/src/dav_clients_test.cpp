// Real WebDAV clients against the server (cadaver, rclone, litmus), over 127.0.0.1. The tree is a
// temporary folder served by the folder backend of the protocol tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "app-support/runtime.hpp"
#include "fs-support-testing/files.hpp"
#include "dav_folder_backend.hpp"
#include "lan-webdav/dav_server.hpp"
#include "platform/lan_address.hpp"
#include "test-support/env.hpp"

namespace kz::lan_webdav {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using Shell = fs_support::testing::CommandRun;
// Captures error output along with normal output, so the tests can match messages a client prints
// on either.
Shell run(const std::string& line) { return fs_support::testing::run_command_with_errors(line); }
using fs_support::testing::read_file;

// Starts a fresh server on a temporary tree for each test and stops it afterwards. The clients'
// own files, such as scripts and copies, go next to the tree and not into it, so they do not turn
// up in listings.
class DavClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(tmp / "tree/Movies/2024/Trip.mp4", test::pattern(300'000));
    test::write_file(tmp / "tree/Movies/2024/Trip.en.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n");
    // The space, the parentheses and the accented letters below make the clients percent-encode
    // these names in their requests.
    test::write_file(tmp / "tree/Movies/My Film (2019).mkv", test::pattern(5000));
    test::write_file(tmp / "tree/Photos/été.jpg", "JPEGDATA");
    fs::create_directories(tmp / "tree/Empty");
    WebdavOptions options;
    options.bind_address = "127.0.0.1";
    // Port 0 lets the system choose a free port; the real one is read from the start status when
    // the URL is built.
    options.preferred_port = 0;
    server = std::make_shared<WebdavServer>("KelmoZib", std::make_shared<test::FolderBackend>(tmp / "tree", tmp / "thumbs"),
                                            std::make_shared<app_support::Runtime>(),
                                            std::make_shared<platform::FixedLanAddressProbe>("127.0.0.1"), options);
    auto status = start_webdav_server(*server);
    // A fatal failure in SetUp skips the test body, so no client runs against a server that did
    // not start. TearDown still runs, which works because server is already set.
    ASSERT_TRUE(status.has_value()) << status.error();
    url = "http://127.0.0.1:" + std::to_string(*status->port) + "/";
  }
  // The result is dropped on purpose, as a failed stop should not decide the test.
  void TearDown() override { (void)stop_webdav_server(*server); }

  // Members are destroyed in reverse order, so the fixture lets go of the server before the folder
  // it serves.
  testing::TempDir tmp;
  std::shared_ptr<WebdavServer> server;
  std::string url;
};

TEST_F(DavClientsTest, CadaverListsReadsAndCannotWrite) {
  const fs::path script = tmp / "script";
  // The stream is a temporary that closes at the end of this statement, so the script is complete
  // on disk before cadaver reads it. The three write commands come after the cd and therefore aim
  // at Movies/2024.
  std::ofstream(script) << "ls\ncd Movies/2024\nls\nlcd " << tmp.path().string() << "\nget Trip.mp4 got.mp4\n"
                        << "put " << (tmp / "script").string() << " new.txt\nmkcol Fresh\ndelete Trip.en.srt\nquit\n";
  // Pointing HOME at the temporary folder keeps the user's own cadaver settings out of the run.
  const Shell r = run("cd '" + tmp.path().string() + "' && HOME='" + tmp.path().string() + "' cadaver -t '" + url +
                    "' < '" + script.string() + "'");
  EXPECT_THAT(r.out, HasSubstr("Coll:   Empty"));
  EXPECT_THAT(r.out, HasSubstr("Coll:   Movies"));
  EXPECT_THAT(r.out, HasSubstr("Trip.en.srt"));
  EXPECT_THAT(r.out, HasSubstr("300000"));
  // cmp exits with 0 only when both files hold the same bytes, so this covers content as well as
  // length.
  EXPECT_EQ(run("cmp '" + (tmp / "got.mp4").string() + "' '" + (tmp / "tree/Movies/2024/Trip.mp4").string() + "'").status, 0)
      << r.out;
  EXPECT_THAT(r.out, HasSubstr("405 Method Not Allowed"));
  // One 405 in the output would satisfy the match above, so the disk is checked for each command:
  // nothing put, nothing made, nothing deleted.
  EXPECT_FALSE(fs::exists(tmp / "tree/Movies/2024/new.txt"));
  EXPECT_FALSE(fs::exists(tmp / "tree/Movies/2024/Fresh"));
  EXPECT_TRUE(fs::exists(tmp / "tree/Movies/2024/Trip.en.srt"));
}

// Copies everything through a remote defined on the command line; the null config keeps configured
// remotes out.
TEST_F(DavClientsTest, RcloneCopiesTheTree) {
  const fs::path copy = tmp / "copy";
  // The remote has no path after its colon, so the copy starts at the root of the server.
  const Shell r = run("HOME='" + tmp.path().string() + "' RCLONE_CONFIG=/dev/null rclone copy --webdav-url '" + url +
                    "' :webdav: '" + copy.string() + "'");
  // Fatal, because the directory iterator below would throw if the copy had not been created.
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* file : {"Movies/2024/Trip.mp4", "Movies/2024/Trip.en.srt", "Movies/My Film (2019).mkv",
                           "Photos/été.jpg"}) {
    EXPECT_EQ(read_file(copy / file), read_file(tmp / "tree" / file)) << file;
  }
  // Four files were written in SetUp. Counting them catches extras that the comparison by name
  // would miss; directories are not counted.
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(copy)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 4u);
  // rclone's own listing reads sizes from PROPFIND.
  EXPECT_THAT(run("RCLONE_CONFIG=/dev/null rclone ls --webdav-url '" + url + "' :webdav:Movies").out,
              HasSubstr("300000 2024/Trip.mp4"));
}

TEST_F(DavClientsTest, LitmusOptionsPassAndWritesAreRefused) {
  // Every suite starts by making its own collection: "init" (its OPTIONS request) passes, "begin"
  // is refused with 405 and the suite stops there.
  const Shell r = run("cd '" + tmp.path().string() + "' && TESTS='basic copymove props locks http' litmus -k '" + url + "'");
  // Each suite must report two tests, one passed and one failed. A different count would mean that
  // a suite got past the refused collection or failed before it.
  for (const char* suite : {"basic", "copymove", "props", "locks", "http"}) {
    EXPECT_THAT(r.out, HasSubstr(std::string("<- summary for `") + suite + "': of 2 tests run: 1 passed, 1 failed. 50.0%"))
        << r.out;
  }
  EXPECT_THAT(r.out, ::testing::ContainsRegex("0\\. init\\.+ pass"));
  EXPECT_THAT(r.out, HasSubstr("FAIL (Could not create new collection `/litmus/' for tests: 405 Method Not Allowed"));
  // The refusal must also leave no trace in the served folder.
  EXPECT_FALSE(fs::exists(tmp / "tree/litmus"));
}

}  // namespace
}  // namespace kz::lan_webdav
