// The LAN and WebDAV server commands through the real executable, on a fresh home folder, and
// in process over a server on the loopback address.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "app-support/runtime.hpp"
#include "ipc/invoke.hpp"
#include "lan-access/pairing.hpp"
#include "lib_server/lan_backend.hpp"
#include "lib_server/lan_commands.hpp"
#include "lib_server/lan_server.hpp"
#include "platform/lan_address.hpp"
#include "test-support/env.hpp"
#include "test-support/own_network.hpp"
#include "test_phone.hpp"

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
      {"lib_server_stop", "{}", 0, nullptr},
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
      {"lan_webdav_stop", "{}", 0, nullptr},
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

// On a network with no way out (a LAN address, no default route), both servers started by the
// executable say the address phones and other computers reach them at. The executable runs in a
// network namespace of the test's own: nothing it serves reaches the machine's network.
TEST(LanServerCommands, StartedServersSayTheirLanAddressWithoutADefaultRoute) {
  kz::testing::TempDir home;
  Result lan, dav;
  const std::string why = kz::testing::in_network_of_links({{"kz0", "192.168.77.5/24"}}, std::nullopt, [&] {
    lan = invoke(home, "lib_server_start", "{}");
    dav = invoke(home, "lan_webdav_start", "{}");
  });
  if (!why.empty()) {
    // Root makes network namespaces (as CI runs): there this is a failure, never a skip.
    if (::geteuid() == 0) FAIL() << why;
    GTEST_SKIP() << "needs a network namespace: " << why;
  }
  ASSERT_EQ(lan.status, 0) << lan.err;
  const json lan_status = json::parse(lan.out, nullptr, false);
  EXPECT_EQ(lan_status.value("lanIp", ""), "192.168.77.5") << lan.out;
  ASSERT_EQ(dav.status, 0) << dav.err;
  const json dav_status = json::parse(dav.out, nullptr, false);
  EXPECT_EQ(dav_status.value("lanIp", ""), "192.168.77.5") << dav.out;
  EXPECT_EQ(dav_status.value("url", ""), "http://192.168.77.5:" + std::to_string(dav_status.value("port", 0)) + "/")
      << dav.out;
}

// A device the registry holds without a last-seen time (a pending device of the registry file
// that never called) keeps it null through pairing and the list; a new phone is seen at its
// pairing. Stopping answers null, whether the server ran or not.
TEST(LanServerCommands, PairingAnswersTheDeviceAsTheRegistryHoldsItAndStoppingAnswersNull) {
  kz::testing::TempDir dir;
  auto states = std::make_shared<kz::app::StateRegistry>();
  auto runtime = std::make_shared<kz::app_support::Runtime>();
  auto backend = kz::lib_server::make_app_lan_backend(states, runtime);
  ASSERT_TRUE(backend) << backend.error();
  kz::lan_access::LanServerConfig config{"Test Mac", "_kelmozib._tcp.local.", "kelmozib-test.local.", "kelmozib.lan",
                                         "kelmozib-pair", dir / "data"};
  kz::lib_server::LanServerOptions options;
  options.bind_address = "127.0.0.1";  // and no announcement: nothing leaves this machine
  kz::lan_access::testing::TestPhoneKey tablet;
  const std::string tablet_key = kz::lan_access::base64_encode(tablet.public_point());
  const kz::lan_access::TrustedDevice waiting{"d-tablet",   "Kitchen tablet", tablet_key, kz::lan_access::DeviceStatus::Pending,
                                              {},           1'700'000'000'000, std::nullopt};
  auto server = std::make_shared<kz::lib_server::LanAccessServer>(
      config, std::vector<kz::lan_access::TrustedDevice>{waiting}, *backend, runtime,
      std::make_shared<kz::platform::FixedLanAddressProbe>("127.0.0.1"), options);
  states->manage(server);
  kz::commands::Dispatcher dispatcher{states};
  kz::lib_server::register_lan_server_commands(dispatcher);
  auto call = [&](const std::string& command, const json& args) {
    std::promise<kz::commands::Answer> promise;
    dispatcher.dispatch_text(command, args.dump(), [&](kz::commands::Answer a) { promise.set_value(std::move(a)); });
    const auto answer = promise.get_future().get();
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
    return json::parse(answer.json, nullptr, false);
  };
  auto pair = [&](const std::string& name, const std::string& key) {
    const json qr = call("lib_server_begin_enrollment", json::object());
    EXPECT_TRUE(qr.contains("enrollKey")) << qr.dump();
    return call("lib_server_complete_enrollment", {{"request",
                                                    {{"enrollmentId", qr.value("enrollKey", "")},
                                                     {"pairingCode", qr.value("pairingCode", "")},
                                                     {"deviceName", name},
                                                     {"publicKeyB64", key}}}});
  };

  ASSERT_EQ(call("lib_server_start", json::object())["running"], true);
  const json again = pair("Tablet", tablet_key);
  EXPECT_EQ(again, json::parse(R"({"deviceId":"d-tablet","name":"Kitchen tablet","status":"pending",)"
                               R"("caps":{"canBrowse":true,"canUnlock":false,"canSync":false},)"
                               R"("enrolledAtMs":1700000000000,"lastSeenMs":null})"));
  kz::lan_access::testing::TestPhoneKey phone;
  const json fresh = pair("Ana's phone", kz::lan_access::base64_encode(phone.public_point()));
  ASSERT_TRUE(fresh.is_object()) << fresh.dump();
  EXPECT_EQ(fresh["name"], "Ana's phone");
  EXPECT_TRUE(fresh["enrolledAtMs"].is_number_unsigned()) << fresh.dump();
  EXPECT_EQ(fresh["lastSeenMs"], fresh["enrolledAtMs"]) << "seen when it paired";
  EXPECT_EQ(call("lib_server_list_devices", json::object()), json::array({fresh, again}));

  EXPECT_EQ(call("lib_server_stop", json::object()), json(nullptr));
  EXPECT_EQ(call("lib_server_status", json::object()), json::parse(R"({"running":false})"));
  EXPECT_EQ(call("lib_server_stop", json::object()), json(nullptr));
}

}  // namespace
