/*
 * Checks how the HTTP module is found, loaded and refused. The load test compares the files mapped
 * into this process before and after a real request to a local server. The refusal test feeds
 * `load_from` files that each fail in a different way, then shows that the real module gives the
 * same table as the process-wide `api()`.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>

#include "http_module_abi.hpp"
#include "net-support/http_client.hpp"
#include "test-support/env.hpp"
#include "test-support/private_modules.hpp"
#include "test_http_server.hpp"

namespace kz::net {
namespace {

namespace fs = std::filesystem;

using kz::testing::library_of;
using kz::testing::mapped_files;

TEST(HttpModule, LivesInThePrivateLibraryFolderBesideTheProgram) {
  kz::testing::expect_in_private_library_folder(http_module::module_path(), "libkelmozib-http.so");
}

// This test program links no HTTP library: building clients and asking about an absent address
// load nothing; the first request brings the module and libcurl, and it is answered through them.
TEST(HttpModule, TheFirstRequestLoadsTheModuleAndLibcurl) {
  const std::string module_name = http_module::module_path().string();
  // Another test in the same process may already have loaded the module, and it stays loaded. The
  // checks that nothing is mapped make sense only when it was absent at the start.
  const bool loaded_before = mapped_files().find(module_name) != std::string::npos;
  if (!loaded_before) {
    EXPECT_EQ(mapped_files().find("libcurl"), std::string::npos) << "libcurl without the module";
  }
  const HttpClient client = build_http_client({.timeout = std::chrono::seconds(60)});
  ensure_shared_http_client();
  EXPECT_FALSE(is_local_api_host(std::nullopt));
  if (!loaded_before) {
    const std::string after_setup = mapped_files();
    EXPECT_EQ(after_setup.find(module_name), std::string::npos) << "building a client loaded the module";
    EXPECT_EQ(after_setup.find("libcurl"), std::string::npos) << "building a client loaded libcurl";
  }
  // A server on the loopback address, so the request needs no outside network.
  testing::TestHttpServer server([](const testing::SeenRequest&) { return testing::CannedResponse{.body = "{}"}; });
  auto answer = client.get(server.base() + "/ping");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "{}");
  const std::string after = mapped_files();
  EXPECT_NE(after.find(module_name), std::string::npos);
  EXPECT_NE(after.find("libcurl"), std::string::npos);
  // The scheme need not be one the client can request; text without a scheme has no host.
  EXPECT_EQ(url_host("smb://nas.local/share"), "nas.local");
  EXPECT_EQ(url_host("not an address"), std::nullopt);
}

TEST(HttpModule, OnlyItsOwnModuleFileIsTaken) {
  kz::testing::TempDir dir;
  const fs::path text = dir.path() / "libkelmozib-http.so";
  std::ofstream(text) << "not a library\n";
  // The library that holds `dladdr` is a real one that loads, but it lacks the module's entry
  // symbol. That takes the last case past the loading step.
  const fs::path other_library = library_of(reinterpret_cast<const void*>(&::dladdr));
  ASSERT_FALSE(other_library.empty());
  struct Case {
    const char* name;
    fs::path file;
    std::string says;
  };
  // The `says` texts differ, so a case that failed at the wrong check would not pass.
  const Case cases[] = {
      {"missing", dir.path() / "none" / "lib.so", "is missing"},
      {"relative", "lib/kelmozib/lib.so", "is not an absolute path"},
      {"not a library", text, "cannot load the HTTP module"},
      {"another library", other_library, http_module::kEntrySymbol},
  };
  for (const Case& c : cases) {
    auto loaded = http_module::load_from(c.file);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_NE(loaded.error().find(c.says), std::string::npos) << c.name << ": " << loaded.error();
    EXPECT_NE(loaded.error().find(c.file.string()), std::string::npos) << c.name << ": " << loaded.error();
  }
  // The real one answers the table of this build, the same the requests use.
  auto real = http_module::load_from(http_module::module_path());
  // Stops here on failure, because the next line reads through the pointer.
  ASSERT_TRUE(real) << real.error();
  EXPECT_EQ((*real)->abi_version, http_module::kAbiVersion);
  const auto& process = http_module::api();
  ASSERT_TRUE(process) << process.error();
  // Compares addresses, not contents: both ways of opening must lead to one loaded copy of the
  // module.
  EXPECT_EQ(*real, *process);
}

}  // namespace
}  // namespace kz::net
