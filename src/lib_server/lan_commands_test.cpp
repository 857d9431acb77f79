// The LAN and WebDAV server commands through the real executable, on a fresh home folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "test-support/env.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Result invoke(const kz::testing::TempDir& home, const std::string& command, const std::string& args) {
  const fs::path out = home / "out.txt";
  const fs::path err = home / "err.txt";
  // The system bus points at nothing: a started server is never announced on this machine's network.
  const std::string line = "env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR='" +
                           home.path().string() + "' HOME='" + home.path().string() +
                           "' DBUS_SYSTEM_BUS_ADDRESS='unix:path=" + (home / "no-system-bus").string() + "' '" KZ_KELMOZIB_EXE
                           "' invoke " +
                           command + " '" + args + "' >'" + out.string() + "' 2>'" + err.string() + "'";
  const int raw = std::system(line.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

TEST(LanServerCommands, AnswerThroughTheExecutable) {
  kz::testing::TempDir home;
  struct Case {
    const char* command;
    const char* args;
    int status;
    json answer;  // stdout on success, stderr on failure
  };
  const Case cases[] = {
      {"lib_server_status", "{}", 0, json::parse(R"({"running":false})")},
      {"lib_server_list_devices", "{}", 0, json::array()},
      {"lib_server_stop", "{}", 0, false},
      {"lib_server_begin_enrollment", "{}", 1, "start the LAN server before enrolling a device"},
      {"lib_server_complete_enrollment",
       R"({"request":{"enrollmentId":"k","pairingCode":"123456","deviceName":"n","publicKeyB64":"not base64"}})", 1,
       "device public key is not valid base64"},
      {"lib_server_approve_device", R"({"request":{"deviceId":"nope"}})", 0, false},
      {"lib_server_revoke_device", R"({"request":{"deviceId":"nope"}})", 0, false},
      {"lib_server_rename_device", R"({"request":{"deviceId":"nope","name":""}})", 0, false},
      {"lib_server_set_device_caps", R"({"request":{"deviceId":"nope","caps":{"canBrowse":true,"canUnlock":false}}})", 0,
       false},
      {"lan_webdav_status", "{}", 0, json::parse(R"({"running":false})")},
      {"lan_webdav_stop", "{}", 0, false},
  };
  for (const auto& c : cases) {
    const Result r = invoke(home, c.command, c.args);
    EXPECT_EQ(r.status, c.status) << c.command << ": " << r.out << r.err;
    const std::string& text = c.status == 0 ? r.out : r.err;
    EXPECT_EQ(json::parse(text, nullptr, false), c.answer) << c.command << ": " << text;
  }
  // A start in a one-shot process: the identity files are written (key 0600).
  const Result started = invoke(home, "lib_server_start", "{}");
  ASSERT_EQ(started.status, 0) << started.err;
  auto status = json::parse(started.out);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["fingerprintSha256"].get<std::string>().size(), 64u);
  const fs::path data = home / ".local" / "share" / "com.quorvan.kelmozib";
  EXPECT_TRUE(fs::exists(data / "lan_server_cert.der"));
  EXPECT_EQ(fs::status(data / "lan_server_key.der").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
