#include "lib_server/lan_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "accept-loop/descriptor_budget.hpp"
#include "app-support/runtime.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "e2e-core/encrypt.hpp"
#include "e2e-core/file_format.hpp"
#include "e2e-core/io.hpp"
#include "e2e-core/session.hpp"
#include "e2e-vault-multi/config.hpp"
#include "e2e-vault-multi/workspace.hpp"
#include "e2e/journal_capture.hpp"
#include "e2e/sealed_covers.hpp"
#include "e2e/sessions_test_support.hpp"
#include "e2e_player/player_manager.hpp"
#include "e2e_player/player_open.hpp"
#include "e2e_player/player_streams.hpp"
#include "e2e_player/stream_test_support.hpp"
#include "dav_folder_backend.hpp"
#include "fs-support/write_gate.hpp"
#include "lan-access/device_registry.hpp"
#include "lan-access/pairing.hpp"
#include "lan-webdav/dav_server.hpp"
#include "http-mini/sigpipe_guard.hpp"
#include "lan-access/tls_identity.hpp"
#include "lib_server/lan_router.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "platform/lan_address.hpp"
#include "platform/mdns.hpp"
#include "test-support/flood.hpp"
#include "test-support/idle_peers.hpp"
#include "test-support/own_network.hpp"
#include "test-support/repeating_clients.hpp"
#include "test-support/steady_reader.hpp"
#include "test-support/tcp_table.hpp"
#include "test-support/log_capture.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"
#include "test_phone.hpp"

namespace kz::lib_server {
namespace {

class InProcessPhone;

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

constexpr const char* kVaultPassword = "the vault password";
constexpr const char* kOtherVaultPassword = "another vault password";

class LanServerTest : public media_lib::test::MediaLibraryFixture {
 protected:
  void SetUp() override {
    // Keyrings of a key-derivation suite with few iterations, so that unlocks are quick.
    e2e::test::install_configs();
    MediaLibraryFixture::SetUp();
    e2e::test::journal().clear();
    build_standard_library();
    fs::create_directories(paths_.data_dir);
    fs::create_directories(paths_.thumbnails_dir);
    e2e::test::create_keyring(paths_.keyring_file);
    vault_id_ = util::new_uuid();
    other_vault_id_ = util::new_uuid();
    e2e::test::add_vault(paths_.keyring_file, vault_id_, 0x11, kVaultPassword, 1000);
    e2e::test::add_vault(paths_.keyring_file, other_vault_id_, 0x22, kOtherVaultPassword, 2000);
    vault_tag_hex_ = util::hex_encode(e2e_core::scope_tag_for_key(e2e::test::key_of(0x11).span()));
    // The fixture's vault item belongs to the real vault.
    const std::string vault_item = std::to_string(ids["vault.mov"]);
    exec("UPDATE assets SET scope_tag = X'" + vault_tag_hex_ + "' WHERE id = " + vault_item);
    exec("UPDATE asset_resources SET scope_tag = X'" + vault_tag_hex_ + "' WHERE asset_id = " + vault_item);
    exec("UPDATE locations SET scope_tag = X'" + vault_tag_hex_ +
         "' WHERE resource_id IN (SELECT id FROM asset_resources WHERE asset_id = " + vault_item + ")");
    exec("UPDATE contents SET scope_tag = X'" + vault_tag_hex_ +
         "' WHERE id IN (SELECT content_id FROM asset_resources WHERE asset_id = " + vault_item + ")");
    // A plain file of 1000 known bytes.
    clip_path_ = path_of(ids["clip 10.mp4"]);
    std::string bytes;
    for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
    std::ofstream(clip_path_, std::ios::binary | std::ios::trunc) << bytes;
    clip_bytes_ = bytes;

    states_ = std::make_shared<app::StateRegistry>();
    states_->manage(paths_);
    states_->manage(db_);
    states_->manage(std::make_shared<media_lib::ActiveLibrary>());
    states_->manage(sessions_);
    states_->manage(std::make_shared<e2e_vault::EphemeralStore>());
    states_->manage(players_);
    auto backend = make_app_lan_backend(states_, runtime_ptr_, clock_);
    ASSERT_TRUE(backend) << backend.error();
    lan_access::LanServerConfig config{"Test Mac", "_kelmozib._tcp.local.", "kelmozib-test.local.", "kelmozib.lan",
                                       "kelmozib-pair", paths_.data_dir};
    LanServerOptions options;
    options.bind_address = "127.0.0.1";
    options.request_timeout = request_timeout_;
    server_ = std::make_shared<LanAccessServer>(config, std::vector<lan_access::TrustedDevice>{}, *backend, runtime_ptr_,
                                                std::make_shared<platform::FixedLanAddressProbe>("127.0.0.1"), options,
                                                clock_);
  }
  void TearDown() override {
    e2e_player::close_all_players(*players_);
    server_.reset();
    MediaLibraryFixture::TearDown();
  }

  std::string path_of(int64_t id) {
    auto item = media_lib::get_media_item(*db_, id);
    EXPECT_TRUE(item);
    return item ? item->path : std::string();
  }

  // Runs the phone over the steps; one answer per step.
  std::vector<json> phone(const json& steps) {
    const fs::path script = dir_ / ("script-" + std::to_string(++scripts_) + ".json");
    std::ofstream(script) << steps.dump();
    const std::string out = run(python() + " '" + std::string(KZ_PHONE_SCRIPT) + "' '" + dir_.path().string() + "' '" +
                                script.string() + "' 2>&1");
    std::vector<json> answers;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      auto parsed = json::parse(line, nullptr, false);
      if (parsed.is_discarded()) {
        ADD_FAILURE() << "phone: " << out;
        return answers;
      }
      answers.push_back(std::move(parsed));
    }
    EXPECT_EQ(answers.size(), steps.size()) << out;
    return answers;
  }

  // The pairing link the UI shows, read back from its QR code.
  std::string link_from_qr(const lan_access::EnrollmentQr& qr) {
    const fs::path svg = dir_ / "qr.svg";
    const fs::path png = dir_ / "qr.png";
    std::ofstream(svg) << qr.qr_svg;
    if (std::system(("rsvg-convert -o '" + png.string() + "' '" + svg.string() + "'").c_str()) != 0) return qr.pairing_link;
    std::string link = run("zbarimg --quiet --raw '" + png.string() + "'");
    while (!link.empty() && link.back() == '\n') link.pop_back();
    return link;
  }

  // Fetches a URL of the server over TLS (the phone pins the certificate; curl is told to take it):
  // the response head and the body.
  std::pair<std::string, std::string> curl(const std::string& args) {
    const fs::path headers = dir_ / "curl-headers.txt";
    fs::remove(headers);
    const std::string body = run("curl -sk --max-time 120 -D '" + headers.string() + "' " + args + " 2>&1");
    std::ifstream in(headers);
    return {std::string(std::istreambuf_iterator<char>(in), {}), body};
  }

  // Writes `size` bytes of a letter pattern into the clip's file and answers them; `stride`
  // varies the pattern from one test to another.
  std::string write_clip(size_t size, size_t stride) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * stride + i / 4096) % 26);
    std::ofstream(clip_path_, std::ios::binary | std::ios::trunc) << bytes;
    return bytes;
  }

  // Runs `body` in a network of its own (its loopback device with `loopback_mtu` when above 0)
  // with a server of the test's own on 127.0.0.1, `options` bound there, started, and the request a
  // player sends for the stream of "clip 10.mp4" that an enrolled phone was granted. The body stops
  // the server.
  using StreamServerBody = std::function<void(LanAccessServer& server, uint16_t port, const std::string& request)>;
  void with_stream_server(LanServerOptions options, const StreamServerBody& body, int loopback_mtu = 0);

  // Enrolls `phone` on the fixture's server, lets it unlock the vault of key 0x11 and answers the
  // body of its stream grants under that session.
  std::string unlock_vault_from(InProcessPhone& phone);

  // Paired phones at a server whose every slot is held, at the share of the descriptors a process
  // whose limit is 256 gives its servers (`small_limit`) or at the default (see the tests).
  void expect_phones_answered_whatever_holds_the_server(bool small_limit);

  // Makes the fixture's vault item a real encrypted copy of `plain` (chunked) for the vault of
  // key 0x11.
  void encrypt_vault_item(const std::string& plain) {
    const fs::path source = dir_ / "plain-source.mov";
    std::ofstream(source, std::ios::binary | std::ios::trunc) << plain;
    const std::string target = path_of(ids["vault.mov"]);
    fs::remove(target);
    auto made = e2e_core::encrypt_file(vault_id_, e2e::test::key_of(0x11).span(), {"s", source.string(), target, {}, {}});
    ASSERT_TRUE(made) << made.error();
    exec("UPDATE locations SET crypto_scheme = 'kzib-v1' WHERE resource_id = (SELECT master_resource_id FROM assets "
         "WHERE id = " + std::to_string(ids["vault.mov"]) + ")");
  }

  app::AppPaths paths_ = app::AppPaths::build(dir_ / "appdata", dir_ / "cache");
  std::shared_ptr<e2e_core::SessionStore> sessions_ = std::make_shared<e2e_core::SessionStore>();
  std::shared_ptr<app_support::Runtime> runtime_ptr_ = std::make_shared<app_support::Runtime>();
  // After the runtime: it goes first, and stops its loopback stream server on the runtime's pool.
  std::shared_ptr<e2e_player::PlayerManager> players_ = std::make_shared<e2e_player::PlayerManager>();
  std::shared_ptr<app::StateRegistry> states_;
  std::shared_ptr<LanAccessServer> server_;
  // Real time unless a test sets a fixed time.
  std::shared_ptr<std::atomic<uint64_t>> fixed_now_ = std::make_shared<std::atomic<uint64_t>>(0);
  LanAccessServer::Clock clock_ = [fixed = fixed_now_] {
    const uint64_t f = fixed->load();
    return f ? f : util::now_ms();
  };
  std::chrono::milliseconds request_timeout_{30'000};
  std::string vault_id_, other_vault_id_, vault_tag_hex_;
  std::string clip_path_, clip_bytes_;
  int scripts_ = 0;
};

TEST_F(LanServerTest, StartStatusStopAndEnrollmentBeforeStart) {
  EXPECT_EQ(server_status_to_json(lan_server_status(*server_)).dump(), R"({"running":false})");
  EXPECT_EQ(begin_enrollment(*server_).error(), "start the LAN server before enrolling a device");
  auto started = start_lan_server(*server_);
  ASSERT_TRUE(started) << started.error();
  auto again = start_lan_server(*server_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, started->port);
  EXPECT_EQ(again->fingerprint_sha256, started->fingerprint_sha256);
  EXPECT_EQ(server_status_to_json(*again).dump(),
            R"({"running":true,"port":)" + std::to_string(*started->port) + R"(,"fingerprintSha256":")" +
                *started->fingerprint_sha256 + R"(","lanIp":"127.0.0.1"})");
  EXPECT_EQ(stop_lan_server(*server_), true);
  EXPECT_EQ(stop_lan_server(*server_), false);
  // A restart keeps the identity and picks a port anew.
  auto restarted = start_lan_server(*server_);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->fingerprint_sha256, started->fingerprint_sha256);
}

// Last-seen times written together within a second are flushed when the process exits (the
// task manager's token), so a restart keeps the newest.
TEST_F(LanServerTest, TheLastSeenTimeIsWrittenAtExit) {
  auto device = server_->devices().enroll("Phone", "BASE64-KEY", 1'700'000'000'000);
  ASSERT_TRUE(device) << device.error();
  app_support::CancellationToken exit;
  server_->stop_when_cancelled(exit);
  ASSERT_TRUE(start_lan_server(*server_));
  server_->devices().touch(device->device_id, 1'700'000'100'000);
  server_->devices().touch(device->device_id, 1'700'000'100'300);  // within the second: in memory only
  const fs::path file = lan_access::device_registry_path(paths_.data_dir);
  ASSERT_EQ(lan_access::load_device_registry(file).size(), 1u);
  EXPECT_EQ(lan_access::load_device_registry(file)[0].last_seen_ms, 1'700'000'100'000u);
  exit.cancel();
  EXPECT_FALSE(lan_server_status(*server_).running);
  EXPECT_EQ(lan_access::load_device_registry(file)[0].last_seen_ms, 1'700'000'100'300u);
}

TEST_F(LanServerTest, NoLanAddressMeansNoEnrollment) {
  auto backend = make_app_lan_backend(states_, runtime_ptr_);
  LanServerOptions options;
  options.bind_address = "127.0.0.1";
  LanAccessServer server(server_->config(), {}, *backend, runtime_ptr_,
                         std::make_shared<platform::FixedLanAddressProbe>(std::nullopt), options);
  auto started = start_lan_server(server);
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->lan_ip.has_value());
  EXPECT_EQ(begin_enrollment(server).error(), "start the LAN server before enrolling a device");
}

TEST_F(LanServerTest, PhoneEnrollsFromTheQrCodeAndSignsItsRequests) {
  ASSERT_TRUE(start_lan_server(*server_));
  auto qr = begin_enrollment(*server_);
  ASSERT_TRUE(qr) << qr.error();
  auto second = begin_enrollment(*server_);
  ASSERT_TRUE(second);
  const std::string link = link_from_qr(*qr);
  EXPECT_EQ(link, qr->pairing_link);

  const std::string media = "/library/media?offset=0";
  json steps = json::array({
      {{"op", "enroll"}, {"link", link}, {"name", "  Ana's phone "}, {"code", "000000" == qr->payload.pairing_code ? "111111" : "000000"}},
      {{"op", "enroll"}, {"link", link}, {"name", "  Ana's phone "}},
      {{"op", "enroll"}, {"link", link}, {"name", "again"}},                       // code used
      {{"op", "enroll"}, {"link", second->pairing_link}, {"name", ""}, {"key", "other"}},
      {{"op", "request"}, {"target", media}},                                        // 4 valid
      {{"op", "request"}, {"repeat_last", true}},                                    // 5 replayed
      {{"op", "request"}, {"target", media}, {"ts_offset", 250}},                    // 6
      {{"op", "request"}, {"target", media}, {"ts_offset", -250}},                   // 7
      {{"op", "request"}, {"target", media}, {"ts_offset", 400}},                    // 8
      {{"op", "request"}, {"target", media}, {"ts_offset", -400}},                   // 9
      {{"op", "request"}, {"target", media}, {"ts", "1700000000.5"}},                // 10 fractional
      {{"op", "request"}, {"target", media}, {"alg", "ecdsa-p256-sha256"}},          // 11
      {{"op", "request"}, {"target", media}, {"nonce", "   "}},                      // 12
      {{"op", "request"}, {"method", "POST"}, {"target", "/media/1/stream"}, {"body", "{}"}, {"tamper", "body"}},  // 13
      {{"op", "request"}, {"target", media}, {"tamper", "query"}},                   // 14
      {{"op", "request"}, {"method", "POST"}, {"target", "/sessions"}, {"tamper", "method"}},  // 15
      {{"op", "request"}, {"target", media}, {"forge", true}},                       // 16
      {{"op", "request"}, {"target", media}, {"key", "other"}, {"as", "main"}},      // 17 another device's key
      {{"op", "request"}, {"target", media}, {"device", "no-such-device"}},          // 18
      {{"op", "request"}, {"target", media}, {"key", "other"}},                      // 19 second phone
  });
  auto answers = phone(steps);
  ASSERT_EQ(answers.size(), steps.size());
  EXPECT_EQ(answers[0]["status"], 400);
  // The phone's words name no other kind of computer than the one it pairs with.
  EXPECT_EQ(json::parse(answers[0]["body"].get<std::string>())["error"],
            "The pairing code does not match. Show a new one on this computer and try again.");
  ASSERT_EQ(answers[1]["status"], 200) << answers[1];
  auto enrolled = json::parse(answers[1]["body"].get<std::string>());
  EXPECT_EQ(enrolled["approved"], true);
  EXPECT_EQ(enrolled["serverName"], "Test Mac");
  EXPECT_EQ(answers[2]["status"], 400);
  EXPECT_EQ(json::parse(answers[2]["body"].get<std::string>())["error"], lan_access::kEnrollmentExpiredMessage);
  ASSERT_EQ(answers[3]["status"], 200);
  const int expected[] = {200, 401, 200, 200, 401, 401, 401, 401, 401, 401, 401, 401, 401, 401, 401, 200};
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(answers[4 + i]["status"], expected[i]) << "step " << 4 + i << ": " << answers[4 + i];
  }
  EXPECT_EQ(answers[5]["body"], R"({"error":"unauthorized"})");

  // The list: public, visible, untrashed media only.
  auto listed = json::parse(answers[4]["body"].get<std::string>());
  std::set<std::string> names;
  for (const auto& m : listed) names.insert(m["name"].get<std::string>());
  EXPECT_TRUE(names.contains("photo.jpg"));
  EXPECT_FALSE(names.contains("hidden.png"));
  EXPECT_FALSE(names.contains("vault.mov"));
  EXPECT_FALSE(names.contains("trashed.jpg"));

  auto devices = server_->devices().list();
  ASSERT_EQ(devices.size(), 2u);
  std::set<std::string> device_names{devices[0].name, devices[1].name};
  EXPECT_TRUE(device_names.contains("Ana's phone"));
  EXPECT_TRUE(device_names.contains("Unnamed device"));
  // The registry on disk holds no private key, and no secret reached the log file.
  std::ifstream file(paths_.data_dir / "lan_devices.json");
  const std::string stored((std::istreambuf_iterator<char>(file)), {});
  EXPECT_THAT(stored, HasSubstr("publicKeyB64"));
  EXPECT_THAT(stored, ::testing::Not(HasSubstr(qr->payload.pairing_code)));
}

// A connection held in memory: the router writes into `out`.
class MemoryStream final : public http_mini::ByteStream {
 public:
  std::expected<size_t, std::string> read_some(char*, size_t, http_mini::Deadline) override { return 0; }
  std::expected<void, std::string> write_all(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  std::string out;
};

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  json value() const { return json::parse(body, nullptr, false); }
};

Answer parse_answer(const std::string& raw) {
  Answer a;
  const auto end = raw.find("\r\n\r\n");
  a.head = raw.substr(0, end);
  a.body = end == std::string::npos ? "" : raw.substr(end + 4);
  if (raw.starts_with("HTTP/1.1 ")) a.status = std::stoi(raw.substr(9, 3));
  return a;
}

// A phone signing in process (its own message rendering), for the cases that need the
// server's clock set.
class InProcessPhone {
 public:
  InProcessPhone(LanServerTest* test, LanAccessServer& server) : server_(server) { (void)test; }

  std::string enroll(std::string_view name = "phone") {
    auto qr = begin_enrollment(server_);
    EXPECT_TRUE(qr);
    auto device = complete_enrollment(server_, qr->payload.enroll_key, qr->payload.pairing_code, name,
                                      lan_access::base64_encode(key_.public_point()));
    EXPECT_TRUE(device) << (device ? "" : device.error());
    device_id_ = device->device_id;
    return device_id_;
  }

  Answer send(std::string method, std::string target, std::string body = "", bool sign = true) {
    http_mini::HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    if (sign) {
      const std::string ts = std::to_string(server_.now_ms() / 1000);
      const std::string nonce = util::new_uuid();
      const std::string message = r.method + "\n" + r.target + "\n" + ts + "\n" + nonce + "\n" +
                                  lan_access::sha256_hex(r.body);
      r.headers = {{"x-device-id", device_id_}, {"x-timestamp", ts}, {"x-nonce", nonce},
                   {"x-sig-alg", "ECDSA-P256-SHA256"}, {"x-signature", lan_access::base64_encode(key_.sign(message))}};
    }
    MemoryStream stream;
    route_lan_request(stream, r, server_);
    return parse_answer(stream.out);
  }
  // The signed request as the phone sends it over the network, without a body.
  std::string wire(std::string_view method, std::string_view target) const {
    const std::string ts = std::to_string(server_.now_ms() / 1000);
    const std::string nonce = util::new_uuid();
    const std::string message =
        std::string(method) + "\n" + std::string(target) + "\n" + ts + "\n" + nonce + "\n" + lan_access::sha256_hex("");
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Device-Id: " +
           device_id_ + "\r\nX-Timestamp: " + ts + "\r\nX-Nonce: " + nonce +
           "\r\nX-Sig-Alg: ECDSA-P256-SHA256\r\nX-Signature: " + lan_access::base64_encode(key_.sign(message)) +
           "\r\n\r\n";
  }
  const std::string& id() const { return device_id_; }

 private:
  LanAccessServer& server_;
  lan_access::testing::TestPhoneKey key_;
  std::string device_id_;
};

// Enrolls a phone on the started `server` and answers the raw HTTP/1.1 request a player sends
// for the stream of `media_id` the phone is granted; empty, with a failure recorded, when none is.
std::string granted_stream_request(LanServerTest* test, LanAccessServer& server, int64_t media_id) {
  InProcessPhone phone(test, server);
  phone.enroll();
  Answer grant = phone.send("POST", "/media/" + std::to_string(media_id) + "/stream");
  EXPECT_EQ(grant.status, 200) << grant.body;
  if (grant.status != 200) return "";
  return "GET " + grant.value()["streamUrl"].get<std::string>() +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
         grant.value()["streamToken"].get<std::string>() + "\r\n\r\n";
}

void LanServerTest::with_stream_server(LanServerOptions options, const StreamServerBody& body, int loopback_mtu) {
  auto backend = make_app_lan_backend(states_, runtime_ptr_);
  ASSERT_TRUE(backend) << backend.error();
  options.bind_address = "127.0.0.1";
  const bool own = kz::testing::in_own_network([&] {
    // Owned by a shared pointer, as the application owns it, so that it may stop with the exit.
    auto owned = std::make_shared<LanAccessServer>(
        lan_access::LanServerConfig{"n", "t", "h", "kelmozib.lan", "kelmozib-pair", paths_.data_dir},
        std::vector<lan_access::TrustedDevice>{}, *backend, runtime_ptr_,
        std::make_shared<platform::FixedLanAddressProbe>("127.0.0.1"), options);
    LanAccessServer& server = *owned;
    auto started = start_lan_server(server);
    ASSERT_TRUE(started) << started.error();
    const std::string request = granted_stream_request(this, server, ids["clip 10.mp4"]);
    ASSERT_FALSE(request.empty());
    body(server, *started->port, request);
  }, loopback_mtu);
  if (loopback_mtu > 0) {
    EXPECT_TRUE(own) << "no network of the test's own for a loopback MTU of " << loopback_mtu;
  }
}

lan_access::DeviceCapabilities caps(bool browse, bool unlock, std::optional<std::vector<std::string>> vaults = {}) {
  return {browse, unlock, false, std::move(vaults)};
}

std::string LanServerTest::unlock_vault_from(InProcessPhone& phone) {
  phone.enroll();
  EXPECT_TRUE(server_->devices().set_caps(phone.id(), caps(true, true, std::vector<std::string>{vault_id_})).value());
  Answer unlocked = phone.send("POST", "/unlock", json{{"password", kVaultPassword}}.dump());
  EXPECT_EQ(unlocked.status, 200) << unlocked.body;
  return json{{"sessionId", unlocked.value()["sessionId"]}}.dump();
}

TEST_F(LanServerTest, RouterTable) {
  ASSERT_TRUE(start_lan_server(*server_));
  InProcessPhone browser(this, *server_);
  browser.enroll("browser");
  InProcessPhone blind(this, *server_);
  blind.enroll("blind");
  ASSERT_TRUE(server_->devices().set_caps(blind.id(), caps(false, false)).value());
  const std::string photo = std::to_string(ids["photo.jpg"]);

  struct Case {
    InProcessPhone* phone;
    const char* method;
    std::string target;
    std::string body;
    bool sign;
    int status;
    std::string error;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {&browser, "GET", "/enroll", "", false, 404, "not found"},
      {&browser, "POST", "/sessions", "", true, 404, "not found"},
      {&browser, "GET", "/library/folders/", "", true, 404, "not found"},
      {&browser, "get", "/sessions", "", true, 404, "not found"},
      {&browser, "POST", "/enroll", "not json", false, 400, "invalid request body"},
      {&browser, "POST", "/enroll", R"({"pairingCode":"1","devicePublicKey":"x"})", false, 400, "enrollKey is required"},
      {&browser, "GET", "/sessions", "", false, 401, "unauthorized"},
      {&blind, "POST", "/media/5/stream", "", true, 403, "device may not stream"},
      {&blind, "GET", "/library/folders", "", true, 403, "device may not browse"},
      {&blind, "GET", "/media/abc/thumb", "", true, 403, "device may not browse"},
      {&blind, "GET", "/sessions", "", true, 200, ""},
      {&blind, "DELETE", "/sessions/abc", "", true, 200, ""},
      {&browser, "GET", "/media/abc/thumb", "", true, 400, "invalid media id"},
      {&browser, "POST", "/media/1x/stream", "", true, 400, "invalid media id"},
      {&browser, "POST", "/media/" + photo + "/stream", "[1]", true, 400, "invalid request body"},
      {&browser, "DELETE", "/sessions/", "", true, 400, "invalid session path"},
      {&browser, "GET", "/library/media?offset=abc", "", true, 200, ""},
      {&browser, "POST", "/media/" + photo + "/stream", R"({"sessionId":"  "})", true, 400, "session_id is empty"},
      {&browser, "GET", "/library/media?session=%20", "", true, 400, "session not found or expired"},
      {&browser, "GET", "/library/media?session=nope", "", true, 400, "session not found or expired"},
      {&browser, "GET", "/media/" + std::to_string(ids["hidden.png"]) + "/thumb", "", true, 400, "media not found"},
      {&browser, "GET", "/media/" + std::to_string(ids["trashed.jpg"]) + "/thumb", "", true, 400, "media not found"},
      {&browser, "GET", "/media/" + std::to_string(ids["vault.mov"]) + "/thumb", "", true, 400, "media not found"},
      {&browser, "POST", "/media/" + std::to_string(ids["away.mkv"]) + "/stream", "", true, 400,
       "This file is not available on this computer right now."},
      {&browser, "POST", "/media/" + std::to_string(ids["sealed.mp4"]) + "/stream", "", true, 400,
       std::string(kUnlockOnDeviceMessage)},
      {&browser, "GET", "/stream/x", "", false, 401, "unauthorized"},
      {&browser, "GET", "/stream/x?token=t", "", false, 401, "unauthorized"},
      {&browser, "POST", "/unlock", R"({"password":"x"})", true, 400, "device is not permitted to remote-unlock"},
  };
  for (const auto& c : cases) {
    Answer a = c.phone->send(c.method, c.target, c.body, c.sign);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << ": " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.value()["error"], c.error) << c.method << " " << c.target;
    }
  }
  // offset=abc lists like no offset; an empty body asks for a grant without a session.
  EXPECT_EQ(browser.send("GET", "/library/media?offset=abc").body, browser.send("GET", "/library/media").body);
  Answer grant = browser.send("POST", "/media/" + std::to_string(ids["clip 10.mp4"]) + "/stream");
  ASSERT_EQ(grant.status, 200) << grant.body;
  EXPECT_EQ(grant.value()["totalBytes"], 1000);
  EXPECT_EQ(grant.value()["contentType"], "video/mp4");
  // An image without a thumbnail is its own thumbnail.
  Answer thumb = browser.send("GET", "/media/" + photo + "/thumb");
  EXPECT_EQ(thumb.status, 200);
  EXPECT_THAT(thumb.head, HasSubstr("Content-Type: image/jpeg"));
}

TEST_F(LanServerTest, UnlockLimitsRightsAndSessionOwnership) {
  ASSERT_TRUE(start_lan_server(*server_));
  fixed_now_->store(util::now_ms());
  InProcessPhone phone(this, *server_);
  phone.enroll();
  InProcessPhone other(this, *server_);
  other.enroll("other");
  ASSERT_TRUE(server_->devices().set_caps(phone.id(), caps(true, true, std::vector<std::string>{vault_id_})).value());
  const std::string keyring_before = [&] {
    std::ifstream in(paths_.keyring_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  // A wrong password opens nothing and creates nothing.
  Answer wrong = phone.send("POST", "/unlock", R"({"password":"not a vault password"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.value()["error"], kNoVaultOpensMessage);
  EXPECT_TRUE(sessions_->list_live_sessions().empty());
  {
    std::ifstream in(paths_.keyring_file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), keyring_before);
  }

  // The other vault is outside the allowed list: its session closes again and is audited.
  Answer denied = phone.send("POST", "/unlock", json{{"password", kOtherVaultPassword}}.dump());
  EXPECT_EQ(denied.value()["error"], "device is not permitted to unlock this vault");
  EXPECT_TRUE(sessions_->list_live_sessions().empty());
  auto audits = e2e::test::journal().of_kind("remote_unlock");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(monitoring::journal_status_name(audits[0].status), "denied_scope");
  EXPECT_EQ(audits[0].message, "device_id=" + phone.id());

  Answer opened = phone.send("POST", "/unlock", json{{"password", kVaultPassword}}.dump());
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string session = opened.value()["sessionId"];
  EXPECT_EQ(opened.value()["vaultId"], vault_id_);

  // Default rights see no session; the unlocking device sees its vault's.
  EXPECT_EQ(other.send("GET", "/sessions").body, "[]");
  EXPECT_EQ(phone.send("GET", "/sessions").value().size(), 1u);
  // A session the device may not use reads as missing; the vault medium opens with the right one.
  const std::string vault_thumb = "/media/" + std::to_string(ids["vault.mov"]) + "/stream";
  EXPECT_EQ(other.send("POST", vault_thumb, json{{"sessionId", session}}.dump()).value()["error"],
            "session not found or expired");
  EXPECT_EQ(phone.send("GET", "/library/media?session=" + session).body.find("vault.mov") != std::string::npos, true);
  // Only the device that opened it closes it.
  EXPECT_EQ(other.send("DELETE", "/sessions/" + session).status, 200);
  EXPECT_EQ(sessions_->list_live_sessions().size(), 1u);
  EXPECT_EQ(phone.send("DELETE", "/sessions/" + session).status, 200);
  EXPECT_TRUE(sessions_->list_live_sessions().empty());

  // Limits: attempts 4 and 5 of this window pass the limiter, the 6th locks the device.
  EXPECT_EQ(phone.send("POST", "/unlock", R"({"password":"x"})").value()["error"], kNoVaultOpensMessage);
  EXPECT_EQ(phone.send("POST", "/unlock", R"({"password":"x"})").value()["error"], kNoVaultOpensMessage);
  EXPECT_EQ(phone.send("POST", "/unlock", R"({"password":"x"})").value()["error"],
            "too many unlock attempts; device locked out");
  fixed_now_->fetch_add(10'000);
  EXPECT_EQ(phone.send("POST", "/unlock", R"({"password":"x"})").value()["error"],
            "device temporarily locked; retry in 290s");
  fixed_now_->fetch_add(290'000);
  Answer again = phone.send("POST", "/unlock", json{{"password", kVaultPassword}}.dump());
  EXPECT_EQ(again.status, 200) << again.body;

  // Revoking the device closes the session it opened.
  ASSERT_TRUE(server_->devices().revoke(phone.id()).value());
  server_->close_device_access(phone.id());
  EXPECT_TRUE(sessions_->list_live_sessions().empty());
}

TEST_F(LanServerTest, PlainStreamsOverTlsWithRanges) {
  auto started = start_lan_server(*server_);
  ASSERT_TRUE(started);
  InProcessPhone phone(this, *server_);
  phone.enroll();
  Answer grant = phone.send("POST", "/media/" + std::to_string(ids["clip 10.mp4"]) + "/stream");
  ASSERT_EQ(grant.status, 200) << grant.body;
  const std::string url = "https://127.0.0.1:" + std::to_string(*started->port) + grant.value()["streamUrl"].get<std::string>();
  const std::string token = grant.value()["streamToken"];
  const fs::path headers = dir_ / "headers.txt";
  auto curl = [&](const std::string& args) {
    const std::string body = run("curl -sk --max-time 120 -D '" + headers.string() + "' " + args + " 2>&1");
    std::ifstream in(headers);
    return std::make_pair(std::string(std::istreambuf_iterator<char>(in), {}), body);
  };
  const std::string auth = "-H 'Authorization: Bearer " + token + "' '" + url + "'";

  auto [h1, b1] = curl("-H 'Range: bytes=0-' " + auth);
  EXPECT_THAT(h1, HasSubstr("206 Partial Content"));
  EXPECT_THAT(h1, HasSubstr("Content-Range: bytes 0-999/1000"));
  EXPECT_EQ(b1, clip_bytes_);
  auto [h2, b2] = curl("-H 'Range: bytes=-500' " + auth);
  EXPECT_THAT(h2, HasSubstr("Content-Range: bytes 500-999/1000"));
  EXPECT_EQ(b2, clip_bytes_.substr(500));
  auto [h3, b3] = curl("-H 'Range: bytes=0-1,5-6' " + auth);
  EXPECT_THAT(h3, HasSubstr("416"));
  EXPECT_THAT(h3, HasSubstr("Content-Range: bytes */1000"));
  auto [h4, b4] = curl("-I -H 'Range: bytes=5-6' " + auth);
  EXPECT_THAT(h4, HasSubstr("200 OK"));
  EXPECT_THAT(h4, HasSubstr("Content-Length: 1000"));
  auto [h5, b5] = curl("'" + url + "?token=" + token + "'");
  EXPECT_THAT(h5, HasSubstr("200 OK"));
  EXPECT_EQ(b5, clip_bytes_);
  // A token of another stream, then the file deleted.
  Answer other = phone.send("POST", "/media/" + std::to_string(ids["clip 2.mp4"]) + "/stream");
  ASSERT_EQ(other.status, 200);
  auto [h6, b6] = curl("-H 'Authorization: Bearer " + other.value()["streamToken"].get<std::string>() + "' '" + url + "'");
  EXPECT_THAT(h6, HasSubstr("401"));
  fs::remove(clip_path_);
  auto [h7, b7] = curl(auth);
  EXPECT_THAT(h7, HasSubstr("404"));
  EXPECT_EQ(b7, R"({"error":"not found"})");
  // Revoking the device ends its grants.
  std::ofstream(clip_path_, std::ios::binary) << clip_bytes_;
  ASSERT_TRUE(server_->devices().revoke(phone.id()).value());
  server_->close_device_access(phone.id());
  auto [h8, b8] = curl(auth);
  EXPECT_THAT(h8, HasSubstr("401"));
}

TEST_F(LanServerTest, SlowClientIsCutAtTheRequestDeadline) {
  server_.reset();
  request_timeout_ = std::chrono::milliseconds(1500);
  auto backend = make_app_lan_backend(states_, runtime_ptr_);
  LanServerOptions options;
  options.bind_address = "127.0.0.1";
  options.request_timeout = request_timeout_;
  LanAccessServer server({"n", "t", "h", "kelmozib.lan", "kelmozib-pair", paths_.data_dir}, {}, *backend, runtime_ptr_,
                         std::make_shared<platform::FixedLanAddressProbe>("127.0.0.1"), options);
  auto started = start_lan_server(server);
  ASSERT_TRUE(started);
  auto connect = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*started->port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // A client sending a byte at a time, slower than the deadline allows, is cut.
  int slow = connect();
  const auto began = std::chrono::steady_clock::now();
  bool cut = false;
  // A TLS record header announcing 16384 bytes, then its body a byte at a time.
  const unsigned char header[] = {0x16, 0x03, 0x01, 0x40, 0x00};
  ASSERT_EQ(::send(slow, header, sizeof header, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header));
  for (int i = 0; i < 16384 && !cut; ++i) {
    char byte = 0;
    if (::send(slow, &byte, 1, MSG_NOSIGNAL) < 0) cut = true;
    pollfd p{slow, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buffer[64];
      if (::recv(slow, buffer, sizeof buffer, 0) <= 0) cut = true;
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1400));
  ::close(slow);

  ASSERT_TRUE(stop_lan_server(server).value());
}

// Half-sent requests never lock a phone out: with 64 of them open (a few bytes of a TLS hello
// each), a request from another address is answered at once. The deadlines are far off here, so
// only the limits can make room: one address holds at most its share of the cap, and idle
// connections spread over several addresses are pushed out, the oldest of the busiest first.
TEST_F(LanServerTest, IdleHalfSentRequestsDoNotLockOutAPhone) {
  server_.reset();
  auto backend = make_app_lan_backend(states_, runtime_ptr_);
  LanServerOptions options;
  options.bind_address = "127.0.0.1";
  options.head_timeout = std::chrono::minutes(10);
  options.request_timeout = std::chrono::minutes(10);
  // A TLS record header announcing a handshake of 512 bytes, and none of them.
  const std::string hello_start("\x16\x03\x01\x02\x00", 5);
  for (const auto& c : kz::testing::idle_spreads()) {
    SCOPED_TRACE(c.name);
    LanAccessServer server({"n", "t", "h", "kelmozib.lan", "kelmozib-pair", paths_.data_dir}, {}, *backend,
                           runtime_ptr_, std::make_shared<platform::FixedLanAddressProbe>("127.0.0.1"), options);
    auto started = start_lan_server(server);
    ASSERT_TRUE(started) << started.error();
    kz::testing::IdlePeers idle;
    ASSERT_EQ(idle.open_spread(c.sources, *started->port, 64, hello_start), 64u);
    const std::string status = run("curl -sk --max-time 60 --interface 127.0.0.2 -o /dev/null -w '%{http_code}' "
                                   "'https://127.0.0.1:" + std::to_string(*started->port) + "/sessions' 2>&1");
    EXPECT_EQ(status, "401");  // answered: an unsigned request
    EXPECT_LE(server.open_connections(), 64u);
    ASSERT_TRUE(stop_lan_server(server).value());
  }
}

// A peer that sends part of its TLS hello is cut at the head time-out, well before the
// request's.
TEST_F(LanServerTest, AStalledHandshakeIsCutAtTheHeadTimeout) {
  server_.reset();
  auto backend = make_app_lan_backend(states_, runtime_ptr_);
  LanServerOptions options;
  options.bind_address = "127.0.0.1";
  options.head_timeout = std::chrono::milliseconds(500);
  options.request_timeout = std::chrono::minutes(10);
  LanAccessServer server({"n", "t", "h", "kelmozib.lan", "kelmozib-pair", paths_.data_dir}, {}, *backend, runtime_ptr_,
                         std::make_shared<platform::FixedLanAddressProbe>("127.0.0.1"), options);
  auto started = start_lan_server(server);
  ASSERT_TRUE(started);
  const int fd = kz::testing::connect_from("127.0.0.1", *started->port);
  ASSERT_GE(fd, 0);
  const unsigned char header[] = {0x16, 0x03, 0x01, 0x02, 0x00};
  ASSERT_EQ(::send(fd, header, sizeof header, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header));
  char buffer[64];
  EXPECT_LE(::recv(fd, buffer, sizeof buffer, 0), 0);  // closed by the server, not by our 60 s patience
  ::close(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.open_connections(), 0u);
}

// A TLS connection to the server from a loopback address, with a receive buffer of
// `receive_buffer` bytes (0: the system's). The certificate is taken as it is. Closed with the
// object.
class TlsPeer {
 public:
  // `hello_after`: the hello leaves that long after the connection is made (a loaded phone).
  TlsPeer(const char* source, uint16_t port, int receive_buffer = 0,
          std::chrono::milliseconds hello_after = std::chrono::milliseconds(0))
      : fd_(kz::testing::connect_from(source, port, std::chrono::seconds(60), receive_buffer)),
        context_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free),
        ssl_(nullptr, SSL_free) {
    if (fd_ < 0 || !context_) return;
    if (hello_after.count() > 0) std::this_thread::sleep_for(hello_after);
    const http_mini::SigpipeGuard no_sigpipe;  // a server that reset the connection fails the handshake
    ssl_.reset(SSL_new(context_.get()));
    if (ssl_ && SSL_set_fd(ssl_.get(), fd_) == 1) connected_ = SSL_connect(ssl_.get()) == 1;
  }
  ~TlsPeer() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    const http_mini::SigpipeGuard no_sigpipe;  // a server that closed the connection fails the send
    size_t written = 0;
    return SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) == 1 && written == bytes.size();
  }
  // At most `size` bytes; 0 at the end of the stream or on a failure.
  size_t read(char* out, size_t size) {
    const http_mini::SigpipeGuard no_sigpipe;  // a read may write (alerts)
    size_t got = 0;
    return SSL_read_ex(ssl_.get(), out, size, &got) == 1 ? got : 0;
  }

 private:
  int fd_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
  bool connected_ = false;
};

// Sends `request` over a new TLS connection from 127.0.0.1 and reads the answer to its end.
Answer exchange_over_tls(uint16_t port, std::string_view request) {
  TlsPeer peer("127.0.0.1", port);
  EXPECT_TRUE(peer.connected());
  if (!peer.connected() || !peer.send(request)) return {};
  std::string raw;
  char buffer[65536];
  for (size_t n; (n = peer.read(buffer, sizeof buffer)) > 0;) raw.append(buffer, n);
  return parse_answer(raw);
}

// A phone that streams the granted `request` from `source` at a player's pace
// (kz::testing::SteadyReader) on a TLS connection of its own.
class SteadyPhone {
 public:
  // `offset`: the part of `content` from there on, which `request` asks for with a range (a phone
  // that resumes where it stopped); `receive_buffer`: the socket's (0: the system's).
  SteadyPhone(const char* source, uint16_t port, const std::string& request, const std::string& content,
              kz::testing::SteadyReader::Pace pace = {}, size_t offset = 0, int receive_buffer = 0)
      : peer_(source, port, receive_buffer) {
    EXPECT_TRUE(peer_.connected()) << source;
    EXPECT_TRUE(peer_.send(request));
    reader_.emplace([this](char* out, size_t size) { return peer_.read(out, size); }, content, pace, offset);
  }
  ~SteadyPhone() { reader_.reset(); }
  SteadyPhone(const SteadyPhone&) = delete;
  SteadyPhone& operator=(const SteadyPhone&) = delete;
  kz::testing::SteadyReader& reader() { return *reader_; }

 private:
  TlsPeer peer_;
  std::optional<kz::testing::SteadyReader> reader_;
};

// Waits for `condition` with a generous deadline; false when it never held.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Phones that ask for a large stream and never read the answer (four addresses, sixteen each, a
// 4 KiB receive buffer) hold every slot with answers waiting on them. Another phone is answered
// long before those answers reach the write stall: an answer whose phone has taken nothing for a
// while gives its slot to the newcomer, one only, and the rest stay served.
TEST_F(LanServerTest, StalledReadersDoNotLockOutAPhone) {
  server_.reset();
  std::ofstream(clip_path_, std::ios::binary | std::ios::trunc) << std::string(size_t{8} << 20, 'k');
  LanServerOptions options;
  options.write_stall = std::chrono::minutes(10);  // far off: only yielding can make room here
  with_stream_server(options, [&](LanAccessServer& server, uint16_t port, const std::string& request) {
    std::vector<std::unique_ptr<TlsPeer>> stalled;
    for (const char* source : {"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
      for (int i = 0; i < 16; ++i) {
        stalled.push_back(std::make_unique<TlsPeer>(source, port, 4096));
        ASSERT_TRUE(stalled.back()->connected()) << source << " #" << i;
        ASSERT_TRUE(stalled.back()->send(request));
      }
    }
    ASSERT_TRUE(eventually([&] { return server.stalled_answers() == 64; })) << server.stalled_answers();

    const auto asked = std::chrono::steady_clock::now();
    const std::string status = run("curl -sk --max-time 60 --interface 127.0.0.2 -o /dev/null -w '%{http_code}' "
                                   "'https://127.0.0.1:" + std::to_string(port) + "/sessions' 2>&1");
    EXPECT_EQ(status, "401");  // answered: an unsigned request
    EXPECT_LT(std::chrono::steady_clock::now() - asked, options.write_stall);
    EXPECT_GE(server.open_connections(), 63u);  // the other stalled answers are still held
    ASSERT_TRUE(stop_lan_server(server).value());
  });
}

// An answer whose phone takes nothing for the write stall ends its connection; one that takes it
// slowly but steadily gets all of it, though the transfer lasts several write stalls.
TEST_F(LanServerTest, AStalledAnswerIsCutAndASlowOneServedToTheEnd) {
  server_.reset();
  const std::string content = write_clip(size_t{4} << 20, 7);
  struct Case {
    const char* name;
    std::chrono::milliseconds stall;
    bool reads;  // slowly, to the end; otherwise nothing after the status line
  };
  // The slow reader's stall is long beside its steps, so a reader a busy machine leaves
  // unscheduled for a while is not taken for one that stopped.
  for (const Case& c : {Case{"stalled", std::chrono::milliseconds(500), false},
                        Case{"slow", std::chrono::milliseconds(3000), true}}) {
    SCOPED_TRACE(c.name);
    LanServerOptions options;
    options.write_stall = c.stall;
    with_stream_server(options, [&](LanAccessServer& server, uint16_t port, const std::string& request) {
      TlsPeer peer("127.0.0.3", port, 4096);
      ASSERT_TRUE(peer.connected());
      const auto asked = std::chrono::steady_clock::now();
      ASSERT_TRUE(peer.send(request));
      std::string got;
      char buffer[4096];
      while (got.size() < 16) {
        const size_t n = peer.read(buffer, 16 - got.size());
        ASSERT_GT(n, 0u);
        got.append(buffer, n);
      }
      EXPECT_EQ(got, "HTTP/1.1 200 OK\r");
      if (!c.reads) {
        EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }));
        EXPECT_GE(std::chrono::steady_clock::now() - asked, c.stall);
      } else {
        // At most 4 KiB every 10 ms: under 410 KB/s, so the transfer lasts over ten seconds.
        for (size_t n; (n = peer.read(buffer, sizeof buffer)) > 0;) {
          got.append(buffer, n);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_GT(std::chrono::steady_clock::now() - asked, 3 * c.stall);
        const auto end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(got.substr(end + 4) == content) << "got " << got.size() - end - 4 << " of " << content.size();
      }
      ASSERT_TRUE(stop_lan_server(server).value());
    });
  }
}

// A reader of a granted stream on a thread of its own that takes one TLS record (16 KiB) every
// 0.3 s, some 55 KB/s, and opens a new connection at once whenever it loses one. Each record
// read makes room on the server's side, so its answer never stalls.
class TricklingReader {
 public:
  TricklingReader(const char* source, uint16_t port, std::string request)
      : source_(source), port_(port), request_(std::move(request)), thread_([this] { run(); }) {}
  ~TricklingReader() {
    request_stop();
    thread_.join();
  }
  void request_stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
  }
  // Bytes taken so far, over every connection.
  size_t taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  void run() {
    std::unique_ptr<TlsPeer> peer;
    std::unique_lock lock(mutex_);
    while (!stop_) {
      lock.unlock();
      if (!peer) {
        peer = std::make_unique<TlsPeer>(source_, port_, 4096);
        if (!peer->connected() || !peer->send(request_)) peer.reset();
      }
      size_t n = 0;
      bool lost = false;
      if (peer) {
        char buffer[16384];
        n = peer->read(buffer, sizeof buffer);
        lost = n == 0;
        if (lost) peer.reset();
      }
      lock.lock();
      taken_ += n;
      // The trickle's pace; a lost connection is opened again at once, a refused one at the pace.
      if (!lost) wake_.wait_for(lock, std::chrono::milliseconds(300), [&] { return stop_; });
    }
  }

  const char* source_;
  uint16_t port_;
  std::string request_;
  std::mutex mutex_;
  std::condition_variable wake_;
  size_t taken_ = 0;   // guarded by mutex_
  bool stop_ = false;  // guarded by mutex_
  std::thread thread_;
};

// A phone at a server full of trickling readers is answered within this: generous for a loaded
// machine, and far below the minutes a trickling answer lasts.
constexpr auto kPhoneAnsweredWithin = std::chrono::seconds(20);

// A signed request of `phone` from `source` (its hello leaving `hello_after` after its connection
// is made): true when answered with 200 within `kPhoneAnsweredWithin`, handshake included.
::testing::AssertionResult phone_answered_in_time(InProcessPhone& phone, const char* source, uint16_t port,
                                                  std::chrono::milliseconds hello_after = std::chrono::milliseconds(0)) {
  const auto asked = std::chrono::steady_clock::now();
  TlsPeer peer(source, port, 0, hello_after);
  if (!peer.connected()) {
    return ::testing::AssertionFailure()
           << "no TLS connection after "
           << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
           << " ms";
  }
  if (!peer.send(phone.wire("GET", "/sessions"))) return ::testing::AssertionFailure() << "request not sent";
  std::string answer;
  char buffer[4096];
  for (size_t n; (n = peer.read(buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  if (!answer.starts_with("HTTP/1.1 200 OK\r\n")) return ::testing::AssertionFailure() << "answer: " << answer;
  if (waited >= kPhoneAnsweredWithin) {
    return ::testing::AssertionFailure() << "answered after " << waited.count() << " ms";
  }
  return ::testing::AssertionSuccess();
}

// Readers that take a little and often fill the server (four addresses, sixteen each but one,
// each opening a new connection whenever it loses one) beside a reader at 1 MB/s. A paired
// phone's signed requests from another address are answered while the trickle goes on; the
// steady reader, of an address as busy as any, keeps its slot throughout and gets every byte as
// sent.
TEST_F(LanServerTest, TricklingReadersDoNotLockOutAPairedPhone) {
  server_.reset();
  // Far more than the steady reader takes while the test runs: its stream never ends by itself.
  const std::string content = write_clip(size_t{96} << 20, 7);
  with_stream_server({}, [&](LanAccessServer& server, uint16_t port, const std::string& request) {
    InProcessPhone phone(this, server);
    phone.enroll();

    SteadyPhone steady("127.0.0.1", port, request, content);

    std::vector<std::unique_ptr<TricklingReader>> trickling;
    for (const char* source : {"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
      for (int i = source == std::string_view("127.0.0.1") ? 1 : 0; i < 16; ++i) {
        trickling.push_back(std::make_unique<TricklingReader>(source, port, request));
      }
    }
    ASSERT_TRUE(eventually([&] { return server.open_connections() == 64 && server.slow_answers() >= 63; }))
        << server.open_connections() << " open, " << server.slow_answers() << " slow";

    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      // Answered while the trickle went on: long before a trickling answer would end.
      EXPECT_TRUE(phone_answered_in_time(phone, "127.0.0.2", port));
    }

    kz::testing::expect_read_until_stopped(steady.reader());
    for (auto& reader : trickling) reader->request_stop();
    ASSERT_TRUE(stop_lan_server(server).value());
  });
}

// Readers that trickle and open a new connection at once for every one they lose, more than the
// server holds (four addresses, twenty-four readers each): the connections pushed out to make
// room for them are reset and give back what they held, so the system keeps no bytes for a
// connection the server has ended, however slowly its reader goes on, nor more ended connections
// than the server holds at once. A paired phone from another address is answered all the while.
TEST_F(LanServerTest, PushedOutReadersLeaveNoQueuedBytesBehind) {
  server_.reset();
  write_clip(size_t{8} << 20, 3);
  with_stream_server({}, [&](LanAccessServer& server, uint16_t port, const std::string& request) {
    InProcessPhone phone(this, server);
    phone.enroll();
    const size_t cap = server.options().max_connections;
    std::vector<std::unique_ptr<TricklingReader>> trickling;
    for (const char* source : {"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
      for (int i = 0; i < 24; ++i) trickling.push_back(std::make_unique<TricklingReader>(source, port, request));
    }
    // While readers keep losing connections and opening new ones, the system's side of the port is
    // read again and again.
    kz::testing::SocketsOnPort largest;
    EXPECT_TRUE(eventually([&] {
      largest.keep_largest(kz::testing::ended_on_port(port));
      return server.pushed_out_connections() >= 48;
    })) << server.pushed_out_connections() << " pushed out";
    EXPECT_TRUE(phone_answered_in_time(phone, "127.0.0.2", port));
    largest.keep_largest(kz::testing::ended_on_port(port));
    EXPECT_LE(largest.queued, 64u * 1024) << "in " << largest.sockets << " ended connections";
    EXPECT_LE(largest.sockets, cap);
    for (auto& reader : trickling) reader->request_stop();
    ASSERT_TRUE(stop_lan_server(server).value());
  });
}

// Readers from 63 addresses hold one stream each, trickle and reopen every connection they lose,
// beside a paired phone streaming at 1 MB/s from an address of its own. The phone's further
// signed requests from that address are answered within seconds while the trickle goes on, each
// at the cost of a trickling answer: neither its stream nor its new connections are pushed out,
// and the stream goes on byte for byte.
TEST_F(LanServerTest, AStreamingPhonesFurtherRequestsAreAnsweredBesideOneConnectionTricklers) {
  server_.reset();
  const std::string content = write_clip(size_t{96} << 20, 11);
  with_stream_server({}, [&](LanAccessServer& server, uint16_t port, const std::string& request) {
    InProcessPhone phone(this, server);
    phone.enroll();
    SteadyPhone steady("127.0.0.2", port, request, content);

    std::vector<std::unique_ptr<TricklingReader>> trickling;
    std::vector<std::string> sources;
    for (int i = 1; i <= 63; ++i) sources.push_back("127.0.1." + std::to_string(i));
    for (const auto& source : sources) {
      trickling.push_back(std::make_unique<TricklingReader>(source.c_str(), port, request));
    }
    ASSERT_TRUE(eventually([&] { return server.open_connections() == 64 && server.slow_answers() >= 63; }))
        << server.open_connections() << " open, " << server.slow_answers() << " slow";

    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      // Each request finds the server full: the trickling readers have taken back every slot.
      ASSERT_TRUE(eventually([&] { return server.open_connections() == 64; })) << server.open_connections();
      EXPECT_TRUE(phone_answered_in_time(phone, "127.0.0.2", port));
    }
    EXPECT_GT(server.pushed_out_connections(), 0u);  // trickling answers gave way

    kz::testing::expect_read_until_stopped(steady.reader());
    for (auto& reader : trickling) reader->request_stop();
    ASSERT_TRUE(stop_lan_server(server).value());
  });
}

// Opens a TLS connection from `source` with a 4 KiB receive buffer and sends `request` over it; the
// socket then carries the answer's records, taken raw by whoever holds it. -1 when the handshake
// or the request failed.
kz::testing::Flood::Open tls_sending(uint16_t port, std::string request) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  return [port, request = std::move(request), context](const std::string& source) {
    // A handshake the server holds off gives up soon: the address tries again at its next turn.
    const int fd = kz::testing::connect_from(source.c_str(), port, std::chrono::seconds(2), 4096);
    if (fd < 0) return -1;
    const http_mini::SigpipeGuard no_sigpipe;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    size_t written = 0;
    const bool sent = ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_connect(ssl.get()) == 1 &&
                      SSL_write_ex(ssl.get(), request.data(), request.size(), &written) == 1 &&
                      written == request.size();
    if (!sent) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
}

// Readers that ask for streams the system's send buffer takes whole and read them slowly (4 KiB
// every 0.3 s), from four addresses each opening several a second, with loopback's segments and
// with a LAN's: a finished answer counts against its address and the cap until the system has
// sent it, so the system holds the bytes of no answer the server has let go (however the table
// of its sockets changes while it is listed), the server never counts more than the cap, and a
// paired phone from another address is answered all the while. Once the readers stop reading,
// their answers are reset when the write stall passes: the system holds nothing for them, though
// their clients keep their connections open.
TEST_F(LanServerTest, FinishedAnswersCountUntilTheSystemHasSentThem) {
  server_.reset();
  struct Case {
    const char* name;
    int mtu;  // of the loopback device (0: its own)
    size_t answer;
    std::chrono::milliseconds open_every;  // by each address
  };
  for (const Case& c : {Case{"loopback segments, 256 KiB answers", 0, size_t{256} << 10, std::chrono::milliseconds(250)},
                        Case{"LAN segments, 64 KiB answers", 1500, size_t{64} << 10, std::chrono::milliseconds(200)}}) {
    SCOPED_TRACE(c.name);
    write_clip(c.answer, 3);
    LanServerOptions options;
    options.write_stall = std::chrono::seconds(3);
    with_stream_server(
        options,
        [&](LanAccessServer& server, uint16_t port, const std::string& request) {
          InProcessPhone phone(this, server);
          phone.enroll();
          const size_t cap = server.options().max_connections;
          kz::testing::SocketsOnPort left;
          size_t most_open = 0;
          const auto look = [&] {
            left.keep_largest(kz::testing::left_to_the_system(port));
            most_open = std::max(most_open, server.open_connections());
          };
          kz::testing::Flood readers({.sources = {"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
                                      .keep = 0,
                                      .open_every = c.open_every,
                                      .max_opens = 160},
                                     tls_sending(port, request));
          EXPECT_TRUE(eventually([&] {
            look();
            return readers.tried() >= 160;
          })) << readers.tried() << " tried";
          EXPECT_TRUE(phone_answered_in_time(phone, "127.0.0.2", port));
          look();
          EXPECT_EQ(left.sockets, 0u) << left.queued << " bytes left to the system";
          EXPECT_LE(most_open, cap);

          readers.pause();
          EXPECT_TRUE(eventually([&] { return kz::testing::queued_on_port(port).sockets == 0; }))
              << kz::testing::queued_on_port(port).sockets << " sockets hold "
              << kz::testing::queued_on_port(port).queued << " bytes";
          EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; })) << server.open_connections();
          ASSERT_TRUE(stop_lan_server(server).value());
        },
        c.mtu);
  }
}

// Floods from many addresses beside a paired phone streaming at 1 MB/s from an address of its
// own: 63 addresses each opening one more trickling stream a second, 63 each reopening its
// trickling stream at once over a LAN's segments, 59 addresses holding 16 half-sent TLS hellos
// each, 59 holding 16 connections that send nothing (each reopening what the server ends). A
// paired phone from an address of its own is answered within seconds all the while (at most the
// stall after which an answer gives way, the streaming one being read the fastest), and so are the
// streaming phone's further requests; its stream goes on byte for byte.
TEST_F(LanServerTest, FloodsFromManyAddressesHoldNoPhoneBack) {
  server_.reset();
  const std::string content = write_clip(size_t{96} << 20, 13);
  struct Case {
    const char* name;
    size_t addresses;
    size_t keep;                           // by each address, reopened when lost
    std::chrono::milliseconds open_every;  // one more by each address (0: never)
    std::optional<std::string> sent;       // by each connection; none: the granted stream, over TLS
    // After which an answer gives way: longer than a busy machine may leave the streaming phone's
    // reads unscheduled (its answer would count as stalled and give way to the flood's requests).
    std::chrono::milliseconds stall = std::chrono::seconds(5);
    bool further = true;                   // the streaming phone asks again
    int mtu = 0;                           // of the loopback device (0: its own)
  };
  const std::vector<Case> cases = {
      {"63 addresses opening one more trickling stream a second", 63, 1, std::chrono::seconds(1), std::nullopt},
      {"63 addresses each reopening its trickling stream at once, LAN segments", 63, 1, std::chrono::milliseconds(0),
       std::nullopt, std::chrono::seconds(5), false, 1500},
      {"59 addresses holding 16 half-sent TLS hellos", 59, 16, std::chrono::milliseconds(0),
       std::string("\x16\x03\x01\x02\x00", 5)},
      {"59 addresses holding 16 bare connections", 59, 16, std::chrono::milliseconds(0), std::string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LanServerOptions options;
    options.stalled_yields_after = c.stall;
    with_stream_server(options, [&](LanAccessServer& server, uint16_t port, const std::string& request) {
      SCOPED_TRACE(c.name);  // on the thread of the test's own network
      InProcessPhone phone(this, server);
      phone.enroll();
      SteadyPhone steady("127.0.0.2", port, request, content);
      const auto sources = kz::testing::flood_addresses(c.addresses);
      kz::testing::Flood flood({.sources = sources, .keep = c.keep, .open_every = c.open_every, .max_opens = 3000},
                               c.sent ? kz::testing::sending(port, *c.sent) : tls_sending(port, request));
      // The flood has run for a while: every connection is open, or eight seconds' worth of them
      // tried.
      ASSERT_TRUE(eventually([&] {
        return c.open_every.count() > 0 ? flood.tried() >= 8 * c.addresses : flood.opened() >= c.keep * c.addresses;
      })) << flood.tried() << " tried, " << flood.opened() << " opened";
      const auto fresh = kz::testing::flood_addresses(3, 20);
      for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto newcomer = phone_answered_in_time(phone, fresh[i].c_str(), port);
        EXPECT_TRUE(newcomer);
        const auto further =
            c.further ? phone_answered_in_time(phone, "127.0.0.2", port) : ::testing::AssertionSuccess();
        EXPECT_TRUE(further);
        if (!newcomer || !further) break;  // the next ones would wait as long
      }
      kz::testing::expect_read_until_stopped(steady.reader());
      ASSERT_TRUE(stop_lan_server(server).value());
    }, c.mtu);
  }
}

// A device behind the same address as a phone (a home router) opens idle connections as fast as
// it can, more than the address's share of the waiting room, and opens again every one the server
// closes. The phone's requests are answered all the while, though each hello leaves a moment after
// its connection is made (a loaded phone): a new connection keeps its place while its hello may be
// on its way, and the idle ones go first.
TEST_F(LanServerTest, AnIdleFloodFromOneAddressCutsNoPhoneBehindIt) {
  server_.reset();
  with_stream_server({}, [&](LanAccessServer& server, uint16_t port, const std::string&) {
    InProcessPhone phone(this, server);
    phone.enroll();
    const std::vector<std::string> sources(4, "127.0.0.2");
    kz::testing::Flood idle({.sources = sources, .keep = 100, .max_opens = 20000, .read_bytes = 0},
                            kz::testing::sending(port, ""));
    ASSERT_TRUE(eventually([&] { return idle.opened() >= 400 && idle.lost() > 0; }))
        << idle.opened() << " opened, " << idle.lost() << " lost";
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(phone_answered_in_time(phone, "127.0.0.2", port, std::chrono::milliseconds(300)));
    }
    ASSERT_TRUE(stop_lan_server(server).value());
  });
}

// Phones (several behind one home router) that hold their address's share of the server with
// streams read at a steady pace: every further request of that address is answered 503 with
// Retry-After after the handshake, not reset, while another address is served and the streams go
// on byte for byte.
TEST_F(LanServerTest, FurtherRequestsOfAnAddressHoldingItsShareAreAnsweredBusy) {
  server_.reset();
  const std::string content = write_clip(size_t{96} << 20, 11);
  // The streams never give way here, however a busy machine delays their reads.
  LanServerOptions options;
  options.stalled_yields_after = std::chrono::minutes(10);
  options.slow_below = 0;
  with_stream_server(options, [&](LanAccessServer& server, uint16_t port, const std::string& request) {
    InProcessPhone phone(this, server);
    phone.enroll();
    const size_t share = server.options().max_per_peer;
    std::vector<std::unique_ptr<SteadyPhone>> steady;
    for (size_t i = 0; i < share; ++i) steady.push_back(std::make_unique<SteadyPhone>("127.0.0.2", port, request, content));
    // Every stream has begun (a connection whose request has not arrived yet would give way).
    ASSERT_TRUE(eventually([&] {
      return std::all_of(steady.begin(), steady.end(), [](auto& p) { return p->reader().body_read() > 0; });
    }));
    ASSERT_EQ(server.open_connections(), share);
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      TlsPeer peer("127.0.0.2", port);
      ASSERT_TRUE(peer.connected());
      ASSERT_TRUE(peer.send(phone.wire("GET", "/sessions")));
      std::string answer;
      char buffer[4096];
      for (size_t n; (n = peer.read(buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
      EXPECT_EQ(answer,
                "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: application/json\r\n"
                "Content-Length: 23\r\nRetry-After: 1\r\n\r\n{\"error\":\"server busy\"}");
    }
    EXPECT_TRUE(phone_answered_in_time(phone, "127.0.0.3", port));
    for (auto& reader : steady) kz::testing::expect_read_until_stopped(reader->reader());
    ASSERT_TRUE(stop_lan_server(server).value());
  });
}

// Streams the system's send buffer takes whole, finished and still sent to phones that take
// nothing of them (four addresses, sixteen each): a stop, or the exit that stops the server,
// resets them, so the system holds nothing for the port once it has returned, instead of sending
// on at the phones' pace with nobody counting. The server started again starts from nothing.
TEST_F(LanServerTest, AStopOrTheExitResetsTheAnswersTheSystemStillSends) {
  server_.reset();
  write_clip(size_t{256} << 10, 5);
  for (const bool by_exit : {false, true}) {
    SCOPED_TRACE(by_exit ? "the exit" : "the stop command");
    with_stream_server({}, [&](LanAccessServer& server, uint16_t port, const std::string& request) {
      app_support::CancellationToken exit;
      server.stop_when_cancelled(exit);
      std::vector<std::unique_ptr<TlsPeer>> readers;
      for (const char* source : {"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        for (int i = 0; i < 16; ++i) {
          readers.push_back(std::make_unique<TlsPeer>(source, port, 4096));
          ASSERT_TRUE(readers.back()->connected() && readers.back()->send(request)) << source << " #" << i;
        }
      }
      // Every stream finished: its connection shut for writing, its bytes queued for the phone.
      const auto finished = [&] { return kz::testing::finished_on_port(port); };
      ASSERT_TRUE(eventually([&] { return finished() == readers.size(); })) << finished() << " finished";
      if (by_exit) {
        exit.cancel();
      } else {
        ASSERT_TRUE(stop_lan_server(server).value());
      }
      EXPECT_TRUE(eventually([&] { return kz::testing::kernel_tcp_sockets(port).empty(); }))
          << kz::testing::left_to_the_system(port).sockets << " sockets hold "
          << kz::testing::left_to_the_system(port).queued << " bytes left to the system";

      const auto again = start_lan_server(server);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(server.open_connections(), 0u);
      EXPECT_TRUE(kz::testing::kernel_tcp_sockets(*again->port).empty());
      InProcessPhone phone(this, server);
      phone.enroll();
      EXPECT_TRUE(phone_answered_in_time(phone, "127.0.0.2", *again->port));
      ASSERT_TRUE(stop_lan_server(server).value());
    });
  }
}

// A phone from 127.0.0.3 (a 4 KiB receive buffer) that sent `request` and has read the first MiB
// of the answer, then pauses (its Wi-Fi dropped, its player paused).
class PausedPhone {
 public:
  PausedPhone(uint16_t port, const std::string& request) : peer_("127.0.0.3", port, 4096) {
    EXPECT_TRUE(peer_.connected());
    EXPECT_TRUE(peer_.send(request));
    char buffer[16384];
    while (got_.size() < (size_t{1} << 20)) {
      const size_t n = peer_.read(buffer, sizeof buffer);
      if (n == 0) {
        ADD_FAILURE() << "the answer ended after " << got_.size() << " bytes";
        return;
      }
      got_.append(buffer, n);
    }
  }

  // Goes on reading to the end and checks that the whole of `content` came, byte for byte.
  void expect_whole(const std::string& content) {
    char buffer[16384];
    for (size_t n; (n = peer_.read(buffer, sizeof buffer)) > 0;) got_.append(buffer, n);
    const auto end = got_.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_THAT(got_, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(got_.substr(end + 4) == content) << "got " << got_.size() - end - 4 << " of " << content.size();
  }

 private:
  TlsPeer peer_;
  std::string got_;
};

// A phone whose Wi-Fi drops for 15 s in the middle of a stream goes on where it stopped and gets
// the whole stream, byte for byte.
TEST_F(LanServerTest, APhonePausedFifteenSecondsGetsTheWholeStream) {
  server_.reset();
  const std::string content = write_clip(size_t{4} << 20, 5);
  with_stream_server({}, [&](LanAccessServer& server, uint16_t port, const std::string& request) {
    PausedPhone phone(port, request);
    std::this_thread::sleep_for(std::chrono::seconds(15));  // the pause itself
    phone.expect_whole(content);
    ASSERT_TRUE(stop_lan_server(server).value());
  });
}

// A phone that pauses keeps its connection while other phones keep every slot busy with answers
// that end at once: their requests take the slots that free by themselves instead of pushing out
// the paused answer, which goes on where it stopped, byte for byte.
TEST_F(LanServerTest, APausedPhoneKeepsItsConnectionWhileOrdinaryPhonesFillTheCap) {
  server_.reset();
  const std::string content = write_clip(size_t{4} << 20, 5);
  LanServerOptions options;
  options.max_connections = 8;  // the phones below surely fill it
  // Long beside the while a request waits for a slot that frees by itself on a loaded machine.
  options.stalled_yields_after = std::chrono::seconds(5);
  // A phone in a slot has long for its handshake and request: only answers could give way here.
  options.request_grace = std::chrono::minutes(1);
  with_stream_server(options, [&](LanAccessServer& server, uint16_t port, const std::string& request) {
    PausedPhone paused(port, request);
    // Other phones ask for a kilobyte of the stream and read it, each at most 500 times; at the cap
    // some may be refused, as any request that finds no connection about to give way.
    std::string ranged = request;
    ranged.insert(ranged.size() - 2, "Range: bytes=0-1023\r\n");
    kz::testing::RepeatingClients phones(kz::testing::flood_addresses(4), 8, 500, [&](const std::string& source) {
      TlsPeer phone(source.c_str(), port);
      std::string answer;
      char part[4096];
      if (phone.connected() && phone.send(ranged)) {
        for (size_t n; (n = phone.read(part, sizeof part)) > 0;) answer.append(part, n);
      }
      return answer.starts_with("HTTP/1.1 206 ");
    });
    // The paused answer counts as stalled, and many requests have met the cap since.
    const bool stalled = eventually([&] { return server.stalled_answers() >= 1; });
    const size_t before = phones.answered();
    const bool busy = eventually([&] { return phones.answered() >= before + 200 || phones.done(); });
    phones.stop();
    paused.expect_whole(content);
    EXPECT_TRUE(stalled);
    EXPECT_TRUE(busy) << phones.answered() << " answered";
    EXPECT_EQ(server.pushed_out_connections(), 0u);
    ASSERT_TRUE(stop_lan_server(server).value());
  });
}

// The first flight of a TLS client (its hello), to send over a plain connection that then goes no
// further.
std::string client_hello() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // the session owns both
  (void)SSL_connect(ssl.get());     // the hello is written; the answer is awaited
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<size_t>(std::max(size, 0L)));
}

// A signed request of `phone` from `source`: answered 200 within `within`, or (with `busy_too`)
// answered busy after the handshake; never reset or left unanswered.
::testing::AssertionResult phone_answered_or_busy(InProcessPhone& phone, const char* source, uint16_t port,
                                                  bool busy_too,
                                                  std::chrono::steady_clock::duration within = kPhoneAnsweredWithin) {
  const auto asked = std::chrono::steady_clock::now();
  TlsPeer peer(source, port);
  if (!peer.connected()) return ::testing::AssertionFailure() << "no TLS connection";
  if (!peer.send(phone.wire("GET", "/sessions"))) return ::testing::AssertionFailure() << "request not sent";
  std::string answer;
  char buffer[4096];
  for (size_t n; (n = peer.read(buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  if (busy_too && answer ==
                      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: application/json\r\n"
                      "Content-Length: 23\r\nRetry-After: 1\r\n\r\n{\"error\":\"server busy\"}") {
    return ::testing::AssertionSuccess();
  }
  if (!answer.starts_with("HTTP/1.1 200 OK\r\n")) {
    return ::testing::AssertionFailure() << "answer: \"" << answer << "\"";
  }
  if (waited >= within) return ::testing::AssertionFailure() << "answered after " << waited.count() << " ms";
  return ::testing::AssertionSuccess();
}

// Paired phones from addresses of their own at a server whose every slot is held, at the share of
// the descriptors a process whose limit is 256 gives its servers and at the default:
// - phones that stream steadily (a hundred kilobytes a second each, four addresses holding eight
//   slots or seven, about the cap) and a phone that paused from a fifth address: each newcomer is
//   answered within seconds, a stream of an address holding the most giving way to it; the paused
//   phone keeps its connection and gets its whole stream, and a phone pushed out resumes where it
//   stopped with a range;
// - streams never read (four addresses, eight each): one of them gives way to each newcomer;
// - a burst of hellos from a hundred and fifty fresh addresses that go no further, then three rounds
//   of forty more with a newcomer among them: each newcomer is answered once the hellos before it
//   have gone through, or at the small limit answered busy (with Retry-After) when it found no
//   descriptor left; none is reset (there, a newcomer waits to be accepted behind the burst while
//   busy answers hold what is left).
void LanServerTest::expect_phones_answered_whatever_holds_the_server(bool small_limit) {
  server_.reset();
  const std::string content = write_clip(size_t{16} << 20, 7);
  const std::string hello = client_hello();
  ASSERT_GT(hello.size(), 5u);
  enum class Holders { SteadyPhones, NeverRead, Burst };
  struct Case {
    const char* name;
    Holders holders;
  };
  const std::vector<Case> cases = {{"steady phones and a paused one", Holders::SteadyPhones},
                                   {"streams never read", Holders::NeverRead},
                                   {"a burst of hellos from fresh addresses", Holders::Burst}};
  for (const Case& c : cases) {
    const std::string name =
        std::string(c.name) + (small_limit ? ", descriptor limit 256" : ", default descriptor limit");
    SCOPED_TRACE(name);
    LanServerOptions options;
    options.max_connections = 32;
    if (small_limit) {
      options.budget = accept_loop::DescriptorBudget::of(256 / accept_loop::DescriptorBudget::kShareOfLimit, 3);
    }
    with_stream_server(options, [&](LanAccessServer& server, uint16_t port, const std::string& request) {
      SCOPED_TRACE(name);  // on the thread of the test's own network
      InProcessPhone phone(this, server);
      phone.enroll();
      const auto newcomers = kz::testing::flood_addresses(3, 20);
      if (c.holders == Holders::SteadyPhones) {
        PausedPhone paused(port, request);
        std::vector<std::unique_ptr<SteadyPhone>> phones;
        const auto sources = kz::testing::flood_addresses(4);
        const auto stream_steadily = [&](const char* source) {
          // A small receive buffer: a phone pushed out sees its end soon after the bytes it held.
          const kz::testing::SteadyReader::Pace pace{8192, std::chrono::milliseconds(80)};
          phones.push_back(std::make_unique<SteadyPhone>(source, port, request, content, pace, 0, 65536));
        };
        for (size_t i = 0; i < 31; ++i) stream_steadily(sources[i % 4].c_str());
        for (size_t i = 0; i < newcomers.size(); ++i) {
          SCOPED_TRACE(i);
          // Every slot is held, every stream read on.
          ASSERT_TRUE(eventually([&] {
            return server.open_connections() == 32 &&
                   std::all_of(phones.begin(), phones.end(), [](auto& p) { return p->reader().body_read() > 0; });
          })) << server.open_connections();
          EXPECT_TRUE(phone_answered_or_busy(phone, newcomers[i].c_str(), port, /*busy_too=*/false));
          EXPECT_EQ(server.pushed_out_connections(), i + 1);
          // The newcomer's slot is free again: a phone from an address of its own takes it.
          stream_steadily("127.0.0.6");
        }
        // The paused phone goes on where it stopped; so does each phone pushed out, of an
        // address then holding eight, with a range, once a slot is free.
        paused.expect_whole(content);
        EXPECT_TRUE(eventually([&] {
          return std::count_if(phones.begin(), phones.end(), [](auto& p) { return p->reader().ended(); }) ==
                 static_cast<std::ptrdiff_t>(newcomers.size());
        }));
        std::vector<size_t> ended;
        for (size_t i = 0; i < phones.size(); ++i) {
          if (phones[i]->reader().ended()) {
            ended.push_back(i);
          } else {
            kz::testing::expect_read_until_stopped(phones[i]->reader());
          }
        }
        EXPECT_EQ(ended.size(), newcomers.size());
        for (const size_t i : ended) {
          EXPECT_LT(i, 31u);
          EXPECT_NE(i % 4, 3u) << "a phone of the address holding seven gave way";
          const size_t at = phones[i]->reader().body_read();
          ASSERT_GT(at, 0u);
          std::string ranged = request;
          ranged.insert(ranged.size() - 2, "Range: bytes=" + std::to_string(at) + "-\r\n");
          SteadyPhone resumed(sources[i % 4].c_str(), port, ranged, content,
                              kz::testing::SteadyReader::Pace{65536, std::chrono::milliseconds(10)}, at);
          EXPECT_TRUE(eventually([&] { return resumed.reader().body_read() >= (size_t{1} << 20); }))
              << resumed.reader().body_read() << " bytes from " << at;
        }
      } else if (c.holders == Holders::NeverRead) {
        std::vector<std::unique_ptr<TlsPeer>> stalled;
        const auto stall = [&](const char* source) {
          stalled.push_back(std::make_unique<TlsPeer>(source, port, 4096));
          return stalled.back()->connected() && stalled.back()->send(request);
        };
        for (const char* source : {"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
          for (int k = 0; k < 8; ++k) ASSERT_TRUE(stall(source)) << source << " #" << k;
        }
        for (size_t i = 0; i < newcomers.size(); ++i) {
          SCOPED_TRACE(i);
          ASSERT_TRUE(eventually([&] { return server.stalled_answers() == 32; })) << server.stalled_answers();
          EXPECT_TRUE(phone_answered_or_busy(phone, newcomers[i].c_str(), port, /*busy_too=*/false));
          EXPECT_EQ(server.pushed_out_connections(), i + 1);
          // The newcomer's slot is free again: another stream never read takes it.
          ASSERT_TRUE(stall("127.0.0.6"));
        }
      } else {
        const auto burst = kz::testing::flood_addresses(350);
        kz::testing::IdlePeers flood;
        size_t next = 0;
        const auto open_flood = [&](size_t n) {
          for (size_t k = 0; k < n; ++k) flood.open(burst[next++].c_str(), port, 1, hello, 4096);
        };
        open_flood(150);
        ASSERT_TRUE(eventually([&] { return server.open_connections() >= (small_limit ? 16u : 32u); }))
            << server.open_connections();
        const auto rounds = kz::testing::flood_addresses(3, 21);
        for (size_t i = 0; i < rounds.size(); ++i) {
          SCOPED_TRACE(i);
          open_flood(20);
          // However long the burst before it takes to go through, with a handshake for each.
          std::thread newcomer([&, source = rounds[i]] {
            EXPECT_TRUE(phone_answered_or_busy(phone, source.c_str(), port, /*busy_too=*/small_limit,
                                               std::chrono::seconds(60)));
          });
          open_flood(20);
          newcomer.join();
        }
      }
      ASSERT_TRUE(stop_lan_server(server).value());
    });
  }
}

TEST_F(LanServerTest, APhoneIsAnsweredWhateverHoldsTheServerAtASmallDescriptorLimit) {
  expect_phones_answered_whatever_holds_the_server(/*small_limit=*/true);
}

TEST_F(LanServerTest, APhoneIsAnsweredWhateverHoldsTheServerAtTheDefaultDescriptorLimit) {
  expect_phones_answered_whatever_holds_the_server(/*small_limit=*/false);
}

// A vault item reaches an unlocked phone decrypted on the fly, range by range; it is refused once
// the vault is locked, and a revoked phone loses its streams even under a session it did not open.
TEST_F(LanServerTest, VaultStreamsDecryptRangesForAnUnlockedPhone) {
  // Several 256 KiB chunks and a short last one, bytes that differ from chunk to chunk.
  std::string plain(700'000, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 7 + i / 4093) % 251);
  encrypt_vault_item(plain);
  auto started = start_lan_server(*server_);
  ASSERT_TRUE(started);
  InProcessPhone phone(this, *server_);
  phone.enroll();
  ASSERT_TRUE(server_->devices().set_caps(phone.id(), caps(true, true, std::vector<std::string>{vault_id_})).value());
  Answer unlocked = phone.send("POST", "/unlock", json{{"password", kVaultPassword}}.dump());
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  const std::string session = unlocked.value()["sessionId"];
  const std::string grant_target = "/media/" + std::to_string(ids["vault.mov"]) + "/stream";

  Answer grant = phone.send("POST", grant_target, json{{"sessionId", session}}.dump());
  ASSERT_EQ(grant.status, 200) << grant.body;
  EXPECT_EQ(grant.value()["totalBytes"], plain.size());
  EXPECT_EQ(grant.value()["contentType"], "video/quicktime");
  const std::string url =
      "https://127.0.0.1:" + std::to_string(*started->port) + grant.value()["streamUrl"].get<std::string>();
  const std::string auth = "-H 'Authorization: Bearer " + grant.value()["streamToken"].get<std::string>() + "' '" + url + "'";

  auto [whole_head, whole] = curl(auth);
  EXPECT_THAT(whole_head, HasSubstr("200 OK"));
  EXPECT_THAT(whole_head, HasSubstr("Content-Type: video/quicktime"));
  EXPECT_TRUE(whole == plain) << "decrypted " << whole.size() << " bytes of " << plain.size();
  struct RangeCase {
    std::string header;
    size_t first, last;
  };
  const RangeCase ranges[] = {
      {"bytes=262140-524300", 262140, 524300},  // across two chunk boundaries
      {"bytes=-10", plain.size() - 10, plain.size() - 1},
      {"bytes=699999-", 699999, 699999},
      {"bytes=5-5", 5, 5},
  };
  for (const auto& r : ranges) {
    auto [head, body] = curl("-H 'Range: " + r.header + "' " + auth);
    EXPECT_THAT(head, HasSubstr("206 Partial Content")) << r.header;
    EXPECT_THAT(head, HasSubstr("Content-Range: bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                                std::to_string(plain.size())))
        << r.header;
    EXPECT_TRUE(body == plain.substr(r.first, r.last - r.first + 1)) << r.header << ": " << body.size() << " bytes";
  }
  auto [beyond, beyond_body] = curl("-H 'Range: bytes=700000-' " + auth);
  EXPECT_THAT(beyond, HasSubstr("416"));
  EXPECT_THAT(beyond, HasSubstr("Content-Range: bytes */700000"));
  auto [head_only, head_body] = curl("-I " + auth);
  EXPECT_THAT(head_only, HasSubstr("Content-Length: 700000"));
  // The token is the stream's own: another stream's id with it is refused.
  auto [foreign, foreign_body] = curl("-H 'Authorization: Bearer " + grant.value()["streamToken"].get<std::string>() +
                                      "' 'https://127.0.0.1:" + std::to_string(*started->port) + "/stream/" +
                                      util::new_uuid() + "'");
  EXPECT_THAT(foreign, HasSubstr("401"));

  // The vault locked from the phone: the stream stops at once, and no new grant opens.
  ASSERT_EQ(phone.send("DELETE", "/sessions/" + session).status, 200);
  auto [locked, locked_body] = curl(auth);
  EXPECT_THAT(locked, HasSubstr("401"));
  EXPECT_EQ(locked_body, R"({"error":"unauthorized"})");
  Answer refused = phone.send("POST", grant_target, json{{"sessionId", session}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.value()["error"], "session not found or expired");
  EXPECT_EQ(players_->size(), 0u);

  // A session opened on this computer, used by the phone: revoking the phone ends its stream and
  // leaves the session open.
  auto desktop = sessions_->open_session(vault_id_, 1, 3600, e2e::test::key_of(0x11));
  ASSERT_TRUE(desktop);
  Answer second = phone.send("POST", grant_target, json{{"sessionId", desktop->id}}.dump());
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string second_auth = "-H 'Authorization: Bearer " + second.value()["streamToken"].get<std::string>() +
                                  "' 'https://127.0.0.1:" + std::to_string(*started->port) +
                                  second.value()["streamUrl"].get<std::string>() + "'";
  EXPECT_THAT(curl("-H 'Range: bytes=0-99' " + second_auth).first, HasSubstr("206"));
  // The encrypted file gone from its folder: not found, nothing half-sent.
  const std::string encrypted = path_of(ids["vault.mov"]);
  fs::rename(encrypted, encrypted + ".away");
  auto [gone, gone_body] = curl(second_auth);
  EXPECT_THAT(gone, HasSubstr("404"));
  EXPECT_EQ(gone_body, R"({"error":"not found"})");
  fs::rename(encrypted + ".away", encrypted);
  ASSERT_TRUE(server_->devices().revoke(phone.id()).value());
  server_->close_device_access(phone.id());
  EXPECT_THAT(curl(second_auth).first, HasSubstr("401"));
  EXPECT_TRUE(sessions_->get_session(desktop->id).has_value());
}

// A vault file that holds less than its header claims (the three sizes of such a claim in a file
// of under 1 MiB, and a file cut short) is not streamed to a phone: the grant is refused in plain
// words and nothing is registered; a stream granted before the file was damaged answers every
// request 404, with no head that names the size it can no longer deliver.
TEST_F(LanServerTest, AVaultFileHoldingLessThanItsHeaderClaimsIsNotStreamed) {
  std::string plain(600'000, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 5 + i / 4099) % 251);
  encrypt_vault_item(plain);
  ASSERT_TRUE(start_lan_server(*server_));
  InProcessPhone phone(this, *server_);
  const std::string grant_body = unlock_vault_from(phone);
  const std::string grant_target = "/media/" + std::to_string(ids["vault.mov"]) + "/stream";
  const fs::path encrypted = path_of(ids["vault.mov"]);
  std::ifstream in(encrypted, std::ios::binary);
  const std::string sealed((std::istreambuf_iterator<char>(in)), {});
  auto fetch = [&](const std::string& method, const std::string& target, const std::optional<std::string>& range) {
    http_mini::HttpRequest request;
    request.method = method;
    request.target = target;
    if (range) request.headers["range"] = *range;
    MemoryStream out;
    route_lan_request(out, request, *server_);
    return parse_answer(out.out);
  };
  // The damaged file, written over the vault item's own: its header claiming `claim` bytes, or
  // (none) its last 1000 bytes cut off.
  auto damage = [&](std::optional<uint64_t> claim) {
    if (!claim) {
      std::ofstream(encrypted, std::ios::binary | std::ios::trunc) << sealed.substr(0, sealed.size() - 1000);
      return;
    }
    e2e_player::testing::write_with_claimed_size(encrypted, encrypted, *claim);
  };
  const std::optional<uint64_t> claims[] = {uint64_t{1} << 31, uint64_t{1} << 40, uint64_t{INT64_MAX}, std::nullopt};
  for (const auto& claim : claims) {
    SCOPED_TRACE(claim ? "claiming " + std::to_string(*claim) + " bytes" : std::string("cut short"));
    std::ofstream(encrypted, std::ios::binary | std::ios::trunc) << sealed;
    Answer grant = phone.send("POST", grant_target, grant_body);
    ASSERT_EQ(grant.status, 200) << grant.body;
    const std::string stream = grant.value()["streamUrl"].get<std::string>() + "?token=" +
                               grant.value()["streamToken"].get<std::string>();
    Answer before = fetch("GET", stream, "bytes=0-99");
    EXPECT_EQ(before.status, 206);
    EXPECT_TRUE(before.body == plain.substr(0, 100));
    const size_t streams = players_->size();

    damage(claim);
    Answer refused = phone.send("POST", grant_target, grant_body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.value()["error"], e2e_player::kDamagedFileMessage);
    EXPECT_EQ(players_->size(), streams) << "a stream was registered for the damaged file";
    const std::pair<const char*, std::optional<std::string>> requests[] = {
        {"GET", std::nullopt}, {"GET", "bytes=0-"}, {"GET", "bytes=0-99"}, {"GET", "bytes=600000-"}, {"HEAD", std::nullopt}};
    for (const auto& [method, range] : requests) {
      Answer a = fetch(method, stream, range);
      EXPECT_EQ(a.status, 404) << method << " " << range.value_or("") << ": " << a.head;
      EXPECT_EQ(a.body, R"({"error":"not found"})") << method << " " << range.value_or("");
      EXPECT_THAT(a.head, ::testing::Not(HasSubstr("Content-Range"))) << method << " " << range.value_or("");
    }
  }
}

// A vault stream granted to a phone keeps the header and sizes read at the grant, and its file
// may change after that. Every request over the network judges the file as it is now: one whose
// header was rewritten to claim one byte more (its chunks where they were), replaced by another
// file of the vault of a larger or a smaller size, or removed answers 404 {"error":"not found"} to
// a GET with or without a range, a range beyond the end and a HEAD alike, with no head that names
// a size; a new grant for a file put in its place streams that file. One written again with the
// same bytes streams on.
TEST_F(LanServerTest, AGrantedVaultStreamJudgesItsFileAsItIsNow) {
  using e2e_player::testing::read_file;
  using e2e_player::testing::write_file;
  std::string plain(600'000, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 3 + i / 4091) % 251);
  encrypt_vault_item(plain);
  auto started = start_lan_server(*server_);
  ASSERT_TRUE(started);
  const uint16_t port = *started->port;
  InProcessPhone phone(this, *server_);
  const std::string grant_body = unlock_vault_from(phone);
  const std::string grant_target = "/media/" + std::to_string(ids["vault.mov"]) + "/stream";
  const fs::path encrypted = path_of(ids["vault.mov"]);
  const std::string sealed = read_file(encrypted);

  // Other files of the vault, made by the writer, and what they hold.
  auto vault_file_of = [&](const std::string& name, const std::string& content) {
    const fs::path source = dir_ / (name + ".mov");
    const fs::path target = dir_ / (name + ".kze");
    write_file(source, content);
    auto made = e2e_core::encrypt_file(vault_id_, e2e::test::key_of(0x11).span(), {"s", source.string(), target.string(), {}, {}});
    EXPECT_TRUE(made) << made.error();
    return read_file(target);
  };
  const std::string larger_plain = e2e_player::testing::pattern_text(900'000, 5);
  const std::string smaller_plain = e2e_player::testing::pattern_text(300'000, 6);
  const std::string larger = vault_file_of("larger", larger_plain);
  const std::string smaller = vault_file_of("smaller", smaller_plain);
  // Another file put in the vault file's place, as the system replaces files.
  auto put_in_place = [&](const std::string& bytes) {
    write_file(encrypted.string() + ".next", bytes);
    fs::rename(encrypted.string() + ".next", encrypted);
  };
  struct Change {
    std::string name;
    std::function<void()> apply;
    bool streams;
    std::optional<std::string> regranted;  // what a new grant streams, when the file is another's
  };
  const Change changes[] = {
      {"written again with the same bytes", [&] { put_in_place(sealed); }, true, std::nullopt},
      {"header rewritten to claim one byte more",
       [&] { e2e_player::testing::write_with_claimed_size(encrypted, encrypted, plain.size() + 1); }, false, std::nullopt},
      {"replaced by a larger vault file", [&] { put_in_place(larger); }, false, larger_plain},
      {"replaced by a smaller vault file", [&] { put_in_place(smaller); }, false, smaller_plain},
      {"removed", [&] { fs::remove(encrypted); }, false, std::nullopt},
  };
  struct Ask {
    std::string method;
    std::string range;  // empty: none
    int status;         // of a file that streams
    size_t start = 0, end = 0;
  };
  const Ask asks[] = {
      {"GET", "", 200, 0, plain.size() - 1},
      {"GET", "bytes=0-", 206, 0, plain.size() - 1},
      {"GET", "bytes=262140-262150", 206, 262140, 262150},
      {"GET", "bytes=600000-", 416},
      {"HEAD", "", 200},
  };
  auto request = [](const std::string& method, const json& grant, const std::string& range) {
    return method + " " + grant["streamUrl"].get<std::string>() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
           grant["streamToken"].get<std::string>() + "\r\n" + (range.empty() ? "" : "Range: " + range + "\r\n") + "\r\n";
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    put_in_place(sealed);
    Answer grant = phone.send("POST", grant_target, grant_body);
    ASSERT_EQ(grant.status, 200) << grant.body;
    Answer before = exchange_over_tls(port, request("GET", grant.value(), "bytes=0-99"));
    ASSERT_EQ(before.status, 206) << before.head;
    ASSERT_TRUE(before.body == plain.substr(0, 100));

    change.apply();
    for (const Ask& ask : asks) {
      SCOPED_TRACE(ask.method + " " + ask.range);
      Answer a = exchange_over_tls(port, request(ask.method, grant.value(), ask.range));
      if (!change.streams) {
        EXPECT_EQ(a.status, 404) << a.head;
        EXPECT_TRUE(a.body == R"({"error":"not found"})") << a.body.size() << " bytes of body";
        EXPECT_THAT(a.head, ::testing::Not(HasSubstr("Content-Range")));
        continue;
      }
      EXPECT_EQ(a.status, ask.status) << a.head;
      if (ask.status == 416) {
        EXPECT_THAT(a.head, HasSubstr("Content-Range: bytes */600000"));
      } else {
        const size_t length = ask.method == "HEAD" ? plain.size() : ask.end - ask.start + 1;
        EXPECT_THAT(a.head, HasSubstr("Content-Length: " + std::to_string(length)));
      }
      if (ask.method == "GET" && ask.status != 416) {
        EXPECT_TRUE(a.body == plain.substr(ask.start, ask.end - ask.start + 1)) << a.body.size() << " bytes";
      } else {
        EXPECT_TRUE(a.body.empty()) << a.body.size() << " bytes of body";
      }
    }
    if (!change.regranted) continue;
    Answer regrant = phone.send("POST", grant_target, grant_body);
    ASSERT_EQ(regrant.status, 200) << regrant.body;
    EXPECT_EQ(regrant.value()["totalBytes"], change.regranted->size());
    Answer across = exchange_over_tls(port, request("GET", regrant.value(), "bytes=262140-262150"));
    EXPECT_EQ(across.status, 206) << across.head;
    EXPECT_TRUE(across.body == change.regranted->substr(262140, 11));
  }
}

// Vault covers are decrypted for a phone holding the vault's session; without one the phone is
// told to unlock first.
TEST_F(LanServerTest, SealedThumbnailsNeedTheVaultSession) {
  auto started = start_lan_server(*server_);
  ASSERT_TRUE(started);
  // A real PNG, sealed for the vault as the cover of its item.
  const fs::path png = dir_ / "cover.png";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i color=c=red:s=16x16 -frames:v 1 '" + png.string() + "'").c_str()), 0);
  std::ifstream png_in(png, std::ios::binary);
  const std::string png_bytes((std::istreambuf_iterator<char>(png_in)), {});
  auto sealing = sessions_->open_session(vault_id_, 1, 600, e2e::test::key_of(0x11));
  ASSERT_TRUE(sealing);
  const std::string rel = "sealed/cover-1.kzib";
  ASSERT_TRUE(e2e::seal_file_for_session(*sealing, png, paths_.thumbnails_dir / rel));
  sessions_->close_session(sealing->id);
  for (const char* item : {"vault.mov", "sealed.mp4"}) {
    exec("UPDATE asset_resources SET thumb_rel = '" + rel + "' WHERE asset_id = " + std::to_string(ids[item]));
  }

  InProcessPhone phone(this, *server_);
  phone.enroll();
  ASSERT_TRUE(server_->devices().set_caps(phone.id(), caps(true, true, std::vector<std::string>{vault_id_})).value());
  const std::string vault_thumb = "/media/" + std::to_string(ids["vault.mov"]) + "/thumb";
  // Locked: the vault's item does not exist for the phone; a public item with a sealed cover asks
  // for an unlock.
  EXPECT_EQ(phone.send("GET", vault_thumb).value()["error"], "media not found");
  Answer public_sealed = phone.send("GET", "/media/" + std::to_string(ids["sealed.mp4"]) + "/thumb");
  EXPECT_EQ(public_sealed.status, 400);
  EXPECT_EQ(public_sealed.value()["error"], kUnlockOnDeviceMessage);

  Answer unlocked = phone.send("POST", "/unlock", json{{"password", kVaultPassword}}.dump());
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  const std::string session = unlocked.value()["sessionId"];
  Answer thumb = phone.send("GET", vault_thumb + "?session=" + session);
  ASSERT_EQ(thumb.status, 200) << thumb.body;
  EXPECT_THAT(thumb.head, HasSubstr("Content-Type: image/png"));
  EXPECT_TRUE(thumb.body == png_bytes);
  // The list offers it as the item's thumbnail.
  EXPECT_THAT(phone.send("GET", "/library/media?session=" + session).body, HasSubstr("\"thumbPath\":\"" + vault_thumb + "\""));
  // A cover that cannot be shown is told to the phone in a sentence, in the error body of its
  // protocol, over the network, whatever became of the file; never bytes.
  using e2e_player::testing::write_file;
  const fs::path cover = paths_.thumbnails_dir / rel;
  const std::string intact = e2e_player::testing::read_file(cover);
  auto other_vault = sessions_->open_session(other_vault_id_, 1, 600, e2e::test::key_of(0x22));
  ASSERT_TRUE(other_vault);
  const fs::path foreign = dir_ / "foreign-cover.kzib";
  ASSERT_TRUE(e2e::seal_file_for_session(*other_vault, png, foreign));
  sessions_->close_session(other_vault->id);
  struct Damage {
    std::string name;
    std::function<void()> apply;
    std::string_view told;
  };
  const Damage damages[] = {
      {"cut short by 10 bytes", [&] { write_file(cover, intact.substr(0, intact.size() - 10)); }, kCoverDamagedMessage},
      {"a byte near its end altered",
       [&] {
         std::string altered = intact;
         altered[altered.size() - 5] = static_cast<char>(altered[altered.size() - 5] ^ 0xff);
         write_file(cover, altered);
       },
       kCoverDamagedMessage},
      {"its header claiming more",
       [&] { e2e_player::testing::write_with_claimed_size(cover, cover, uint64_t{1} << 20); }, kCoverDamagedMessage},
      {"its first bytes overwritten", [&] { write_file(cover, std::string(16, 'x') + intact.substr(16)); },
       kCoverDamagedMessage},
      {"emptied", [&] { write_file(cover, ""); }, kCoverDamagedMessage},
      {"sealed for another vault", [&] { fs::copy_file(foreign, cover, fs::copy_options::overwrite_existing); },
       kCoverDamagedMessage},
      {"removed", [&] { fs::remove(cover); }, kCoverMissingMessage},
  };
  const std::string thumb_request = vault_thumb + "?session=" + session;
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    write_file(cover, intact);
    damage.apply();
    Answer told = exchange_over_tls(*started->port, phone.wire("GET", thumb_request));
    EXPECT_EQ(told.status, 400) << told.head;
    EXPECT_THAT(told.head, HasSubstr("Content-Type: application/json"));
    EXPECT_EQ(told.value(), json({{"error", damage.told}}));
  }
  write_file(cover, intact);
  Answer whole = exchange_over_tls(*started->port, phone.wire("GET", thumb_request));
  EXPECT_EQ(whole.status, 200) << whole.head;
  EXPECT_TRUE(whole.body == png_bytes);
}

// Plain grants last 30 minutes, or until their session ends if that comes first; the token stops
// at that instant on the backend's clock.
TEST_F(LanServerTest, PlainGrantsExpireWithTheirLifetimeOrSession) {
  auto started = start_lan_server(*server_);
  ASSERT_TRUE(started);
  const uint64_t t0 = util::now_ms();
  fixed_now_->store(t0);
  InProcessPhone phone(this, *server_);
  phone.enroll();
  ASSERT_TRUE(server_->devices().set_caps(phone.id(), caps(true, true, std::vector<std::string>{vault_id_})).value());
  auto short_session = sessions_->open_session(vault_id_, 1, 600, e2e::test::key_of(0x11));
  ASSERT_TRUE(short_session);
  const std::string clip = "/media/" + std::to_string(ids["clip 10.mp4"]) + "/stream";

  struct Case {
    const char* name;
    std::string body;
    uint64_t expires_at;
  };
  const Case cases[] = {
      {"public", "", t0 + kPlainGrantLifetimeMs},
      {"session", json{{"sessionId", short_session->id}}.dump(), short_session->expires_at_ms},
  };
  for (const auto& c : cases) {
    fixed_now_->store(t0);
    Answer grant = phone.send("POST", clip, c.body);
    ASSERT_EQ(grant.status, 200) << c.name << ": " << grant.body;
    EXPECT_EQ(grant.value()["expiresAt"], c.expires_at) << c.name;
    const std::string auth = "-H 'Authorization: Bearer " + grant.value()["streamToken"].get<std::string>() +
                             "' -H 'Range: bytes=0-9' 'https://127.0.0.1:" + std::to_string(*started->port) +
                             grant.value()["streamUrl"].get<std::string>() + "'";
    fixed_now_->store(c.expires_at - 1);
    auto [before, before_body] = curl(auth);
    EXPECT_THAT(before, HasSubstr("206")) << c.name;
    EXPECT_EQ(before_body, clip_bytes_.substr(0, 10)) << c.name;
    fixed_now_->store(c.expires_at);
    EXPECT_THAT(curl(auth).first, HasSubstr("401")) << c.name;
  }
}

// Without a reachable responder, or with a name the responder cannot take, the server starts
// and runs unannounced; the reason is logged. The bus address points at nothing, so nothing is
// sent anywhere.
TEST_F(LanServerTest, AnnouncementFailuresLeaveTheServerRunning) {
  const std::string no_bus = "unix:path=" + (dir_ / "no-bus").string();
  const char* kept = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::optional<std::string> previous = kept ? std::optional<std::string>(kept) : std::nullopt;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus.c_str(), 1);
  struct Case {
    std::string server_name;
    std::string warning;
  };
  const Case cases[] = {
      {"Test Mac", "[lan_access] mDNS daemon: "},
      {std::string(64, 'x'), "[lan_access] mDNS service info: "},  // longer than a DNS label
  };
  for (const auto& c : cases) {
    kz::testing::LogCapture logs;
    auto backend = make_app_lan_backend(states_, runtime_ptr_);
    LanServerOptions options;
    options.bind_address = "127.0.0.1";
    options.mdns = platform::avahi_mdns_responder();
    LanAccessServer server({c.server_name, "_kelmozib._tcp.local.", "kelmozib-test.local.", "kelmozib.lan",
                            "kelmozib-pair", paths_.data_dir},
                           {}, *backend, runtime_ptr_, std::make_shared<platform::FixedLanAddressProbe>("127.0.0.1"),
                           options);
    auto started = start_lan_server(server);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->running);
    EXPECT_EQ(logs.find(obs::Level::Warn, c.warning).size(), 1u) << c.warning;
    EXPECT_TRUE(logs.find(obs::Level::Info, "[lan_access] advertising").empty());
    EXPECT_EQ(stop_lan_server(server).value(), true);
  }
  if (previous) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

// The announcement as a phone on the network sees it. Everything runs inside network and mount
// namespaces this test makes: a private bus and avahi-daemon beside the server, a veth pair to
// the phone's own namespace. Nothing reaches the machine's network, bus or daemons.
class LanServerMdns : public ::testing::Test {
 protected:
  static std::optional<std::string> why_not_here() {
    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/dbus-daemon", "/usr/bin/dbus-send",
                             "/usr/sbin/avahi-daemon", "/usr/bin/python3"}) {
      if (!fs::exists(tool)) return std::string(tool) + " is not installed";
    }
    if (std::system("command -v ip >/dev/null 2>&1") != 0) return std::string("ip (iproute2) is not installed");
    if (std::system("/usr/bin/python3 -c 'import zeroconf' >/dev/null 2>&1") != 0) {
      return std::string("python3-zeroconf is not installed");
    }
    if (std::system((unshare() + " true >/dev/null 2>&1").c_str()) != 0) {
      return std::string("network and mount namespaces cannot be created here");
    }
    return std::nullopt;
  }
  static std::string unshare() {
    return std::string("unshare --net --mount --propagation private") + (::geteuid() == 0 ? "" : " --map-root-user");
  }

  struct Seen {
    json child, found, removed;
    std::string out;
  };
  Seen run_network(const std::string& mode) {
    Seen seen;
    seen.out = run("timeout 280 " + unshare() + " /bin/sh '" KZ_MDNS_NETNS_SCRIPT "' '" + dir_.path().string() + "' '" +
                   KZ_MDNS_CHILD "' '" KZ_MDNS_BROWSE "' " + mode + " 2>&1");
    std::istringstream lines(seen.out);
    for (std::string line; std::getline(lines, line);) {
      auto value = [&](size_t skip) { return json::parse(line.substr(skip), nullptr, false); };
      if (line.starts_with("CHILD ")) seen.child = value(6);
      if (line.starts_with("FOUND ")) seen.found = value(6);
      if (line.starts_with("REMOVED ")) seen.removed = value(8);
    }
    return seen;
  }

  kz::testing::TempDir dir_;
};

TEST_F(LanServerMdns, PhoneFindsTheServerAndSeesItWithdrawn) {
  if (auto reason = why_not_here()) GTEST_SKIP() << "skipped: " << *reason;
  Seen seen = run_network("plain");
  ASSERT_TRUE(seen.child.is_object() && seen.child.contains("port")) << seen.out;
  ASSERT_TRUE(seen.found.is_object()) << seen.out;
  EXPECT_EQ(seen.found["instance"], "Ana's Mac") << seen.out;
  EXPECT_EQ(seen.found["port"], seen.child["port"]);
  EXPECT_EQ(seen.found["server"], "kelmozib-nstest.local.");
  EXPECT_EQ(seen.found["addresses"], json::array({"10.77.0.1"}));
  EXPECT_EQ(seen.found["txt"], json::array({"fp=" + seen.child["fingerprint"].get<std::string>(), "v=1"}));
  EXPECT_EQ(seen.removed, json({{"removed", true}})) << seen.out;
}

TEST_F(LanServerMdns, NameHeldByAnotherHostIsAnnouncedUnderTheNextName) {
  if (auto reason = why_not_here()) GTEST_SKIP() << "skipped: " << *reason;
  Seen seen = run_network("collision");
  ASSERT_TRUE(seen.found.is_object()) << seen.out;
  EXPECT_EQ(seen.found["instance"], "Ana's Mac #2") << seen.out;
  EXPECT_EQ(seen.found["port"], seen.child["port"]);
  EXPECT_EQ(seen.found["txt"], json::array({"fp=" + seen.child["fingerprint"].get<std::string>(), "v=1"}));
}

// ---- One descriptor budget ----
//
// The program's own work under a flood of both servers, in a process whose descriptor limit is
// 256 (soft and hard, as `prlimit --nofile=256` leaves it): the test's child run of this binary
// serves, the test floods it from outside.

constexpr const char* kBudgetChildDir = "KZ_BUDGET_CHILD_DIR";

// Waits (generously) for the file `path` to exist.
bool file_appears(const fs::path& path) { return eventually([&] { return fs::exists(path); }); }

// The child: the LAN server and a WebDAV server on loopback sharing the process's budget, their
// ports told to the test; once the test has flooded both, the program's own work: the paired
// devices' list saved, files of its own replaced, and a new stream played.
TEST_F(LanServerTest, BudgetChildWorksBesideFloodedServers) {
  const char* exchange = std::getenv(kBudgetChildDir);
  if (!exchange) GTEST_SKIP() << "run by LanServerTest.TheProgramsOwnWorkOutlastsAFloodOfBothServers";
  const fs::path dir = exchange;
  // The limit as the program raises it at start: here the hard limit is no higher.
  ASSERT_EQ(accept_loop::raise_descriptor_limit(), std::optional<size_t>(256));
  const auto budget = accept_loop::DescriptorBudget::share_of_limit(3);
  players_->port_slot().budget = budget;

  server_.reset();
  auto backend = make_app_lan_backend(states_, runtime_ptr_, clock_);
  ASSERT_TRUE(backend) << backend.error();
  LanServerOptions lan_options;
  lan_options.bind_address = "127.0.0.1";
  lan_options.budget = budget;
  auto lan = std::make_shared<LanAccessServer>(
      lan_access::LanServerConfig{"n", "t", "h", "kelmozib.lan", "kelmozib-pair", paths_.data_dir},
      std::vector<lan_access::TrustedDevice>{}, *backend, runtime_ptr_,
      std::make_shared<platform::FixedLanAddressProbe>("127.0.0.1"), lan_options);
  const auto lan_started = start_lan_server(*lan);
  ASSERT_TRUE(lan_started) << lan_started.error();
  fs::create_directories(dir / "tree");
  std::ofstream(dir / "tree" / "large.bin", std::ios::binary) << std::string(size_t{8} << 20, 'w');
  auto dav = std::make_shared<lan_webdav::WebdavServer>(
      "KelmoZib", std::make_shared<lan_webdav::test::FolderBackend>(dir / "tree", dir / "thumbs"), runtime_ptr_,
      std::make_shared<platform::FixedLanAddressProbe>("127.0.0.1"),
      lan_webdav::WebdavOptions{.bind_address = "127.0.0.1", .preferred_port = 0, .budget = budget});
  const auto dav_started = start_webdav_server(*dav);
  ASSERT_TRUE(dav_started) << dav_started.error();
  std::ofstream(dir / "ports.tmp") << *lan_started->port << " " << *dav_started->port << "\n";
  fs::rename(dir / "ports.tmp", dir / "ports");

  ASSERT_TRUE(file_appears(dir / "flooded"));
  // The flood has filled the servers' share of the budget, but for the floor kept for the stream
  // server to come (a sixth) and a few units, and no more.
  size_t most = 0;
  EXPECT_TRUE(eventually([&] {
    most = std::max(most, budget->held());
    return budget->held() + budget->units() / 6 + 8 >= budget->units();
  })) << budget->held() << " of " << budget->units() << ", " << dav->open_connections() << " WebDAV answers";
  EXPECT_LE(most, budget->units());

  // The paired devices' list is saved.
  InProcessPhone phone(this, *lan);
  const std::string device = phone.enroll("the phone beside the flood");
  std::ifstream saved(lan_access::device_registry_path(paths_.data_dir));
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(saved), {}).find(device), std::string::npos);
  // Files of its own are replaced whole.
  for (int i = 0; i < 20; ++i) {
    const auto written = fs_support::write_file_atomic(dir / "own" / ("file-" + std::to_string(i)), "its own bytes");
    EXPECT_TRUE(written) << i;
  }
  // A new stream plays: the player's stream server starts and answers.
  const auto grant = e2e_player::open_plain_stream(*players_, *runtime_ptr_, "video/mp4", clip_bytes_.size(),
                                                   e2e_player::testing::open_test_file(clip_path_));
  ASSERT_TRUE(grant) << grant.error();
  const auto at = grant->url.find(":", 7);
  const auto slash = grant->url.find('/', at);
  const int fd = kz::testing::connect_from("127.0.0.1", static_cast<uint16_t>(std::stoi(grant->url.substr(at + 1, slash - at - 1))));
  ASSERT_GE(fd, 0) << "no connection to the stream";
  const std::string request = "GET " + grant->url.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  EXPECT_TRUE(answer.ends_with(clip_bytes_));

  (void)stop_webdav_server(*dav);
  ASSERT_TRUE(stop_lan_server(*lan).value());
  e2e_player::close_all_players(*players_);
  players_->stop_stream_server();
}

// A flood that fills both servers of a process whose descriptor limit is 256 (80 addresses,
// whole WebDAV requests never read and TLS hellos left half-sent): the servers together hold
// their share of the limit and refuse the rest, and the program's own work goes on beside them:
// the paired devices' list is saved, its files are replaced, and a new stream plays.
TEST_F(LanServerTest, TheProgramsOwnWorkOutlastsAFloodOfBothServers) {
  const fs::path dir = dir_ / "budget";
  fs::create_directories(dir);
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const fs::path out = dir / "child.txt";
  // `ulimit -n` lowers both the soft and the hard limit, as prlimit --nofile=256 does.
  const std::string line = std::string(kBudgetChildDir) + "='" + dir.string() + "' timeout 600 sh -c 'ulimit -n 256 && exec \"$0\" " +
                           "--gtest_filter=LanServerTest.BudgetChildWorksBesideFloodedServers' '" + exe + "' >'" +
                           out.string() + "' 2>&1";
  int status = -1;
  std::thread child([&] { status = std::system(line.c_str()); });
  const bool told = file_appears(dir / "ports");
  uint16_t lan_port = 0;
  uint16_t dav_port = 0;
  if (told) std::ifstream(dir / "ports") >> lan_port >> dav_port;
  {
    kz::testing::IdlePeers flood;
    if (told) {
      const std::string hello_start("\x16\x03\x01\x02\x00", 5);
      for (const auto& source : kz::testing::flood_addresses(40)) {
        flood.open(source.c_str(), dav_port, 8, "GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 4096);
      }
      for (const auto& source : kz::testing::flood_addresses(40, 11)) flood.open(source.c_str(), lan_port, 8, hello_start);
      std::ofstream(dir / "flooded") << flood.size() << "\n";
    }
    child.join();
  }
  ASSERT_TRUE(told) << "the child told no ports";
  std::ifstream said(out);
  const std::string output(std::istreambuf_iterator<char>(said), {});
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace kz::lib_server
