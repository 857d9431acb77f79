// Players launched for real: Debian's mpv (without a display or audio device) plays vault items
// from a library database through the loopback stream server, and is steered, watched and closed.
#include "e2e_player/player_open.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app-support/event_bus.hpp"
#include "app_state/state_registry.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "e2e-core/base64.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-core/encrypt.hpp"
#include "e2e-core/file_format.hpp"
#include "e2e-core/media_reader.hpp"
#include "e2e-core/session.hpp"
#include "e2e/playable_media.hpp"
#include "e2e_player/player_commands.hpp"
#include "e2e_player/player_control.hpp"
#include "e2e_player/player_streams.hpp"
#include "desktop-shell/testing/xvfb.hpp"
#include "e2e_player/stream_test_support.hpp"
#include "ffmpeg/ffmpeg_tools.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/media/permanent_delete_service.hpp"
#include "test-support/env.hpp"
#include "util-common/time.hpp"

namespace kz::e2e_player {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kPatience = 90s;  // a loaded CI machine starts mpv slowly

template <class Pred>
bool wait_until(Pred pred, std::chrono::steady_clock::duration limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Asks mpv for a property over its own control socket; null when it does not answer.
json mpv_property(const fs::path& socket_path, const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  timeval patience{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const std::string line = json{{"command", {"get_property", name}}, {"request_id", 4242}}.dump() + "\n";
  (void)!::write(fd, line.data(), line.size());
  std::string buffer;
  char chunk[4096];
  json answer = nullptr;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t eol;
    bool done = false;
    while ((eol = buffer.find('\n')) != std::string::npos) {
      auto parsed = json::parse(buffer.substr(0, eol), nullptr, false);
      buffer.erase(0, eol + 1);
      if (parsed.is_object() && parsed.value("request_id", 0) == 4242) {
        answer = parsed.value("error", "") == "success" ? parsed["data"] : json(nullptr);
        done = true;
        break;
      }
    }
    if (done) break;
  }
  ::close(fd);
  return answer;
}

double time_pos(const fs::path& socket) {
  json t = mpv_property(socket, "time-pos");
  return t.is_number() ? t.get<double>() : -1;
}

// What mpv says of its playback, for the message of a wait that ran out.
std::string playback_state(const fs::path& socket) {
  json state = json::object();
  for (const char* name : {"path", "idle-active", "core-idle", "pause", "paused-for-cache", "eof-reached",
                           "time-pos", "duration", "demuxer-cache-state", "vo-configured", "current-vo",
                           "current-ao"}) {
    const auto asked = std::chrono::steady_clock::now();
    state[name] = mpv_property(socket, name);
    if (state[name].is_null() && std::chrono::steady_clock::now() - asked > 5s) {
      state["answers"] = "none within 5 s";  // a hung player: do not wait on every property
      break;
    }
  }
  return state.dump();
}

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// The 10-second H.264 clip every case plays, made once by ffmpeg.
const std::string& clip_bytes() {
  static const std::string bytes = [] {
    kz::testing::TempDir dir;
    const fs::path out = dir / "clip.mp4";
    std::vector<std::string> args = ffmpeg::base_ffmpeg_args();
    for (const char* a : {"-f", "lavfi", "-i", "testsrc=duration=10:size=320x240:rate=25", "-c:v", "libx264",
                          "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-movflags", "+faststart"}) {
      args.emplace_back(a);
    }
    args.push_back(out.string());
    auto made = ffmpeg::run_tool(*ffmpeg::find_program("ffmpeg"), args);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    return testing::read_file(out);
  }();
  return bytes;
}

class PlayerOpenTest : public media_lib::test::MediaLibraryFixture {
 protected:
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    e2e_core::testing::install_app_config();
    auto tag = e2e_core::scope_tag_for_key(key_.span());
    std::copy_n(tag.begin(), vault_tag_.size(), vault_tag_.begin());
    auto session = sessions_.open_session("vault-a", 1, 3600, e2e_core::SecretBytes(key_.span()));
    ASSERT_TRUE(session.has_value());
    session_ = *session;
    // Headless runs: "mpv" is a wrapper that adds no display and no audio device.
    fs::create_directories(dir_ / "tools");
    write_script(mpv_, "exec /usr/bin/mpv --vo=null --ao=null \"$@\"");
    temp_dir_ = dir_ / "cache" / "e2e-player.noindex";
  }

  void TearDown() override {
    close_all_players(*players_);
    MediaLibraryFixture::TearDown();
  }

  // A vault item whose copy holds the clip, chunked (or single-shot: one sealed payload).
  int64_t add_clip(const std::string& name, bool single_shot = false, const std::string& vault = "vault-a") {
    int64_t id = add_item({.name = name, .vault = true});
    const fs::path file = folder_path("A") / name;
    fs::remove(file);
    const auto& plain = clip_bytes();
    if (single_shot) {
      const e2e_core::SecretBytes file_key = testing::vault_key(0x33);
      const e2e_core::Bytes nonce = *e2e_core::random_nonce();
      e2e_core::FileHeader h;
      h.version = 1;
      h.vault_id = vault;
      h.file_id = "legacy-" + name;
      h.original_format_code = 12;  // mp4
      h.cipher = {"AES-256-GCM", 0, "single-shot", "", e2e_core::base64_encode(nonce), 1};
      h.slots.push_back({"vault", "vk-active", "AES-256-GCM", *e2e_core::wrap_file_key(key_.span(), file_key.span())});
      h.plaintext_size = plain.size();
      e2e_core::Bytes out = *e2e_core::encode_file_header(h);
      auto sealed = e2e_core::encrypt_chunk(
          std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), file_key.span(), nonce, {});
      out.insert(out.end(), sealed->begin(), sealed->end());
      testing::write_file(file, std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
    } else {
      const fs::path source = dir_ / ("plain-" + name);
      testing::write_file(source, plain);
      auto made = e2e_core::encrypt_file(vault, key_.span(), {"s", source.string(), file.string(), {}, {}});
      EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    }
    exec("UPDATE locations SET crypto_scheme = 'kzib-v1' WHERE resource_id = (SELECT master_resource_id FROM assets "
         "WHERE id = " + std::to_string(id) + ")");
    return id;
  }

  PlayerEnv env(fs::path engine_program, PlayerEngineKind kind = PlayerEngineKind::Mpv) {
    PlayerEnv e{players_, sessions_, *db_, runtime_, temp_dir_};
    e.resolve_engine = [engine_program, kind]() -> std::expected<PlayerEngine, std::string> {
      return PlayerEngine{engine_program, kind};
    };
    e.ready_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience);
    return e;
  }
  PlayerEnv mpv_env() {
    // The lookup itself, as a headless run sets it up.
    PlayerEnv e = env(mpv_);
    e.resolve_engine = [mpv = mpv_] {
      auto lookup = EngineLookup::from_process();
      lookup.getenv = [mpv](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "KELMO_ZIB_MPV_PATH") return mpv.string();
        return std::nullopt;
      };
      return resolve_player_engine(lookup);
    };
    return e;
  }

  // The stream token of an open instance (the test plays the phone or a stale player).
  std::string token_of(const std::string& id) {
    auto instance = players_->get(id);
    if (!instance) return {};
    const auto* stream = std::get_if<StreamBackingStream>(&instance->backing());
    return stream ? stream->token : std::string();
  }

  int stream_status(const std::string& id, const std::string& token) {
    auto port = players_->port_slot().port;
    if (!port) return 0;
    int fd = testing::connect_loopback(*port);
    testing::send_text(fd, "GET /stream/" + id + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                               "\r\nRange: bytes=0-15\r\n\r\n");
    auto reply = testing::parse_reply(testing::receive_all(fd));
    ::close(fd);
    return reply.status;
  }

  e2e_core::SecretBytes key_ = testing::vault_key(0x42);
  e2e_core::SessionStore sessions_;
  e2e_core::VaultSession session_;
  std::shared_ptr<app_support::BusState> bus_ = app_support::make_bus_state();
  std::shared_ptr<PlayerManager> players_ = std::make_shared<PlayerManager>(bus_);
  fs::path mpv_ = dir_ / "tools" / "mpv";
  fs::path temp_dir_;
};

std::vector<std::vector<PlayerInstanceMeta>> drain(app_support::BroadcastReceiver<app_support::WebviewEvent>& rx) {
  std::vector<std::vector<PlayerInstanceMeta>> out;
  for (;;) {
    auto received = rx.try_recv();
    if (!received.value) break;
    if (auto* updated = std::get_if<app_support::WebviewEvent::PlayerUpdated>(&received.value->value)) {
      out.push_back(updated->payload);
    }
  }
  return out;
}

TEST_F(PlayerOpenTest, ChunkedItemPlaysSeeksPausesAndCloses) {
  const int64_t clip = add_clip("clip.mp4");
  auto rx = app_support::subscribe(*bus_);
  auto opened = player_open(mpv_env(), {"  " + session_.id + " ", clip});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->status, PlayerStatus::Playing);
  EXPECT_EQ(opened->session_id, session_.id);
  EXPECT_EQ(opened->media_id, clip);
  EXPECT_EQ(opened->media_name, "clip.mp4");
  EXPECT_LE(opened->expires_at_ms, session_.expires_at_ms);
  const auto instance = players_->get(opened->instance_id);
  ASSERT_TRUE(instance);
  const fs::path socket = instance->socket_path();
  EXPECT_EQ(drain(rx).size(), 1u);

  // mpv reads the stream through the Bearer header (a request without it is refused): it plays.
  ASSERT_TRUE(wait_until([&] { return time_pos(socket) > 0.2; }))
      << "mpv never played the stream: " << playback_state(socket);
  json path = mpv_property(socket, "path");
  EXPECT_EQ(path, "http://127.0.0.1:" + std::to_string(*players_->port_slot().port) + "/stream/" +
                      opened->instance_id);
  EXPECT_EQ(stream_status(opened->instance_id, "not-the-token"), 401);

  // Paused, the position holds still: a seek forward, one back to the start, then one far into the
  // file (a range request near its end), each seen in mpv's own position. Each wait must tell the
  // seek's result from the position before it: mpv adds up relative seeks that are still queued, so
  // the next seek goes out only once the previous one has landed.
  using Type = PlayerControlKind::Type;
  auto control = [&](Type type, double seconds = 0) {
    auto sent = player_control(*players_, opened->instance_id, {type, seconds});
    EXPECT_TRUE(sent.has_value()) << sent.error();
    return sent.value_or(false);
  };
  ASSERT_TRUE(control(Type::Pause));
  EXPECT_TRUE(wait_until([&] { return mpv_property(socket, "pause") == true; }));
  const double paused_at = time_pos(socket);
  ASSERT_LT(paused_at, 6) << "the 10-second clip played on before the pause: " << playback_state(socket);
  ASSERT_TRUE(control(Type::Seek, 3));
  ASSERT_TRUE(wait_until([&] { return time_pos(socket) >= paused_at + 2; })) << time_pos(socket);
  ASSERT_TRUE(control(Type::Seek, -10));
  ASSERT_TRUE(wait_until([&] { return time_pos(socket) >= 0 && time_pos(socket) < 1; })) << time_pos(socket);
  ASSERT_TRUE(control(Type::Seek, 6));
  EXPECT_TRUE(wait_until([&] { return time_pos(socket) >= 5.5; })) << time_pos(socket);
  ASSERT_TRUE(control(Type::TogglePause));
  EXPECT_TRUE(wait_until([&] { return mpv_property(socket, "pause") == false; }));
  ASSERT_TRUE(control(Type::TogglePause));
  EXPECT_TRUE(wait_until([&] { return mpv_property(socket, "pause") == true; }));
  ASSERT_TRUE(control(Type::Play));
  EXPECT_TRUE(wait_until([&] { return mpv_property(socket, "pause") == false; }));

  // Nothing of a chunked item is written under the temporary folders.
  EXPECT_TRUE(!fs::exists(temp_dir_) || fs::is_empty(temp_dir_));

  // Close: once true, then false; the player process is gone and its socket file removed.
  const auto pid = instance->child_pid();
  ASSERT_TRUE(pid.has_value());
  const std::string token = token_of(opened->instance_id);
  EXPECT_EQ(player_close(*players_, opened->instance_id), true);
  EXPECT_EQ(player_close(*players_, opened->instance_id), false);
  EXPECT_EQ(player_close(*players_, "  "), std::unexpected(std::string("instance_id is required")));
  EXPECT_NE(::kill(*pid, 0), 0);
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_TRUE(list_players(*players_).empty());
  EXPECT_EQ(stream_status(opened->instance_id, token), 401);
  auto events = drain(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].empty());
}

TEST_F(PlayerOpenTest, APlayerThatQuitsIsDroppedByTheMonitor) {
  const int64_t clip = add_clip("clip.mp4");
  auto rx = app_support::subscribe(*bus_);
  auto first = player_open(mpv_env(), {session_.id, clip});
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = player_open(mpv_env(), {session_.id, clip});
  ASSERT_TRUE(second.has_value()) << second.error();
  const std::string token = token_of(first->instance_id);
  const fs::path socket = players_->get(first->instance_id)->socket_path();
  ASSERT_TRUE(wait_until([&] { return stream_status(first->instance_id, token) == 206; }));
  drain(rx);

  // The user quits the first player (the test speaks to mpv itself).
  ASSERT_TRUE(send_player_command(socket, R"(["quit"])").has_value());
  ASSERT_TRUE(wait_until([&] { return list_players(*players_).size() == 1; }));
  EXPECT_EQ(list_players(*players_)[0].instance_id, second->instance_id);
  EXPECT_EQ(stream_status(first->instance_id, token), 401);
  EXPECT_FALSE(fs::exists(socket));
  std::vector<std::vector<PlayerInstanceMeta>> events;
  ASSERT_TRUE(wait_until([&] {
    for (auto& e : drain(rx)) events.push_back(std::move(e));
    return !events.empty();
  }));
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].size(), 1u);
  EXPECT_EQ(events[0][0].instance_id, second->instance_id);
}

TEST_F(PlayerOpenTest, SingleShotItemPlaysFromAPrivateTemporaryFile) {
  const int64_t clip = add_clip("legacy.mp4", /*single_shot=*/true);
  auto opened = player_open(mpv_env(), {session_.id, clip});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const fs::path file = temp_dir_ / (opened->instance_id + ".mp4");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(temp_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(testing::read_file(file), clip_bytes());
  EXPECT_EQ(token_of(opened->instance_id), "");  // no token for a file
  const fs::path socket = players_->get(opened->instance_id)->socket_path();
  EXPECT_TRUE(wait_until([&] { return time_pos(socket) > 0.2; }));
  EXPECT_EQ(mpv_property(socket, "path"), file.string());
  // The player's monitor is work of the runtime (no stream server runs for a file): the
  // process's exit waits for it, and it ends once the player is closed.
  EXPECT_GE(runtime_.busy_tasks(), 1u);
  EXPECT_EQ(player_close(*players_, opened->instance_id), true);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(runtime_.wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(120)))
      << runtime_.busy_tasks() << " task(s) still running";
}

// A single-shot item's plaintext lives in memory only while it is written to the player's file:
// held as counted plaintext, as a stream's chunk is, and wiped before it is freed.
TEST_F(PlayerOpenTest, ASingleShotPayloadIsWipedOnceWrittenToThePlayersFile) {
  add_clip("wiped.mp4", /*single_shot=*/true);
  auto reader = e2e_core::open_encrypted_media(session_, folder_path("A") / "wiped.mp4");
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_TRUE(reader->not_chunked);
  ASSERT_EQ(e2e_core::plaintext_chunk_counts().live, 0u);
  e2e_core::reset_plaintext_chunk_peak();
  auto prepared = prepare_player_stream(*players_, runtime_, session_, "wiped-stream",
                                        std::make_shared<const e2e_core::EncryptedMediaReader>(std::move(*reader)),
                                        temp_dir_);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(e2e_core::plaintext_chunk_counts().peak, 1u) << "the payload was held as counted plaintext";
  EXPECT_EQ(e2e_core::plaintext_chunk_counts().live, 0u) << "and wiped before it was freed";
  const auto* file = std::get_if<StreamBackingLegacyFile>(&prepared->backing());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(testing::read_file(file->path), clip_bytes());
}

// A single-shot item whose header claims more plaintext than its file holds (edited or
// damaged) is refused as a file cut short, before anything is sized by the claim; the player's
// temporary file goes with it.
TEST_F(PlayerOpenTest, ASingleShotItemClaimingMoreThanItHoldsIsRefused) {
  const uint64_t claims[] = {uint64_t{1} << 31, uint64_t{1} << 40, uint64_t{INT64_MAX}};
  ASSERT_EQ(e2e_core::plaintext_chunk_counts().live, 0u);
  e2e_core::reset_plaintext_chunk_peak();
  for (const uint64_t claim : claims) {
    SCOPED_TRACE("claiming " + std::to_string(claim) + " bytes");
    const std::string name = "claims-" + std::to_string(claim) + ".mp4";
    add_clip(name, /*single_shot=*/true);
    const fs::path path = folder_path("A") / name;
    {
      auto file = e2e_core::FileSource::open(path);
      ASSERT_TRUE(file) << file.error();
      auto read = e2e_core::read_file_header(*file);
      ASSERT_TRUE(read) << read.error();
      e2e_core::FileHeader header = read->header;
      header.plaintext_size = claim;
      const std::string all = testing::read_file(path);
      const e2e_core::Bytes head = *e2e_core::encode_file_header(header);
      testing::write_file(path, std::string(head.begin(), head.end()) + all.substr(read->payload_offset));
    }
    auto reader = e2e_core::open_encrypted_media(session_, path);
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_TRUE(reader->not_chunked);
    auto prepared = prepare_player_stream(*players_, runtime_, session_, "claims-stream",
                                          std::make_shared<const e2e_core::EncryptedMediaReader>(std::move(*reader)),
                                          temp_dir_);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(), "failed to read encrypted payload: unexpected end of file");
    EXPECT_FALSE(fs::exists(temp_dir_ / "claims-stream.mp4"));
  }
  EXPECT_EQ(e2e_core::plaintext_chunk_counts().peak_bytes, 0u) << "no plaintext buffer was sized by a claim";
}

// An item whose file holds less than its header claims (the three sizes of such a claim in a
// file of about 100 KiB, chunked and single-shot, and a chunked file cut short) is refused when it
// is opened, in plain words: no player is started (the "player" records every run), nothing is
// registered, the UI is told nothing, and no stream is granted to a phone or the window either.
TEST_F(PlayerOpenTest, AnItemHoldingLessThanItsHeaderClaimsStartsNoPlayerAndNoStream) {
  const fs::path runs = dir_ / "player-runs";
  const fs::path recorder = dir_ / "tools" / "recorder";
  write_script(recorder, "echo \"$@\" >> '" + runs.string() + "'\nexec sleep 600");
  PlayerEnv recording = env(recorder);
  recording.ready_limit = 2s;
  struct Case {
    std::string name;
    bool single_shot;
    std::optional<uint64_t> claim;  // none: the file is cut short instead
  };
  std::vector<Case> cases;
  for (const uint64_t claim : {uint64_t{1} << 31, uint64_t{1} << 40, uint64_t{INT64_MAX}}) {
    cases.push_back({"chunked claiming " + std::to_string(claim), false, claim});
    cases.push_back({"single-shot claiming " + std::to_string(claim), true, claim});
  }
  cases.push_back({"chunked cut short", false, std::nullopt});
  auto rx = app_support::subscribe(*bus_);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "damaged-" + std::to_string(++n) + ".mp4";
    const int64_t id = add_clip(name, c.single_shot);
    const fs::path path = folder_path("A") / name;
    if (c.claim) {
      testing::write_with_claimed_size(path, path, *c.claim);
    } else {
      const std::string sealed = testing::read_file(path);
      testing::write_file(path, std::string_view(sealed).substr(0, sealed.size() - 1000));
    }
    auto opened = player_open(recording, {session_.id, id});
    ASSERT_FALSE(opened.has_value()) << "answered " << opened->instance_id;
    EXPECT_EQ(opened.error(), kDamagedFileMessage);
    if (!c.single_shot) {
      auto remote = open_remote_stream(*players_, runtime_, sessions_, *db_, session_.id, id);
      ASSERT_FALSE(remote.has_value());
      EXPECT_EQ(remote.error(), kDamagedFileMessage);
      auto window = open_window_stream(*players_, runtime_, sessions_, *db_, session_.id, id);
      ASSERT_FALSE(window.has_value());
      EXPECT_EQ(window.error(), kDamagedFileMessage);
    }
    EXPECT_EQ(players_->size(), 0u);
  }
  EXPECT_FALSE(fs::exists(runs)) << "the player was started: " << testing::read_file(runs);
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_TRUE(!fs::exists(temp_dir_) || fs::is_empty(temp_dir_));
}

TEST_F(PlayerOpenTest, LimitOfFourPlayersRemoteStreamsAside) {
  const int64_t clip = add_clip("clip.mp4");
  std::vector<std::string> remote;
  for (int i = 0; i < 4; ++i) {
    auto grant = open_remote_stream(*players_, runtime_, sessions_, *db_, session_.id, clip);
    ASSERT_TRUE(grant.has_value()) << grant.error();
    remote.push_back(grant->stream_id);
  }
  for (int i = 0; i < 4; ++i) {
    auto opened = player_open(mpv_env(), {session_.id, clip});
    ASSERT_TRUE(opened.has_value()) << opened.error();
  }
  auto fifth = player_open(mpv_env(), {session_.id, clip});
  ASSERT_FALSE(fifth.has_value());
  EXPECT_EQ(fifth.error(), "too many active players; limit is 4");
  EXPECT_EQ(list_players(*players_).size(), 4u);
  EXPECT_EQ(players_->size(), 8u);

  // Closing the session closes its players and remote streams, and only those.
  auto other_session = sessions_.open_session("vault-a", 1, 3600, e2e_core::SecretBytes(key_.span()));
  ASSERT_TRUE(other_session.has_value());
  auto kept = open_remote_stream(*players_, runtime_, sessions_, *db_, other_session->id, clip);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  std::vector<pid_t> pids;
  for (const auto& i : players_->instances()) {
    if (auto pid = i->child_pid()) pids.push_back(*pid);
  }
  EXPECT_EQ(pids.size(), 4u);
  EXPECT_EQ(close_players_for_session(*players_, session_.id), 8u);
  for (pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0) << pid;
  EXPECT_EQ(players_->size(), 1u);
  EXPECT_EQ(stream_status(remote[0], "x"), 401);
  EXPECT_EQ(stream_status(kept->stream_id, kept->token), 206);
}

TEST_F(PlayerOpenTest, OpenFailures) {
  const int64_t clip = add_clip("clip.mp4");
  const int64_t plain = add_item({.name = "plain.mp4"});
  write_script(dir_ / "tools" / "silent", "exec sleep 600");
  std::ofstream(dir_ / "tools" / "not-executable") << "#!/bin/sh\n";

  struct Case {
    const char* what;
    std::string session;
    int64_t media;
    PlayerEnv env;
    std::string error;
  };
  PlayerEnv no_engine = mpv_env();
  no_engine.resolve_engine = [] {
    EngineLookup lookup;
    lookup.getenv = [](const char*) { return std::nullopt; };
    lookup.resource_dir = "/nonexistent";
    return resolve_player_engine(lookup);
  };
  PlayerEnv silent = env(dir_ / "tools" / "silent");
  silent.ready_limit = 1s;
  const Case cases[] = {
      {"blank session", " ", clip, mpv_env(), "session_id is required"},
      {"unknown session", "no-such-session", clip, mpv_env(), "session not found"},
      {"no engine", session_.id, clip, no_engine,
       "player engine unavailable: bundle /nonexistent/binaries/kelmo-player-x86_64-unknown-linux-gnu or set "
       "KELMO_ZIB_PLAYER_PATH (dev-only fallbacks: install mpv on PATH, set KELMO_ZIB_MPV_PATH, or install IINA.app)"},
      {"not encrypted", session_.id, plain, mpv_env(), "player_open currently expects an encrypted media item"},
      {"no socket", session_.id, clip, silent, "mpv IPC endpoint did not become ready"},
      {"cannot launch", session_.id, clip, env(dir_ / "tools" / "not-executable"),
       "failed to launch mpv CLI from '" + (dir_ / "tools" / "not-executable").string() + "': Permission denied"},
  };
  auto rx = app_support::subscribe(*bus_);
  for (const Case& c : cases) {
    auto opened = player_open(c.env, {c.session, c.media});
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_EQ(opened.error(), c.error) << c.what;
    EXPECT_EQ(players_->size(), 0u) << c.what;
  }
  // Only the open that got past registration told the UI (with an empty list).
  auto events = drain(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].empty());
  // The silent "player" was killed and reaped: no child of ours runs it any more.
  std::string ps;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream cmd(entry.path() / "cmdline");
    std::string line((std::istreambuf_iterator<char>(cmd)), {});
    if (line.find((dir_ / "tools" / "silent").string()) != std::string::npos) ps += line + "\n";
  }
  EXPECT_EQ(ps, "");
}

TEST_F(PlayerOpenTest, PlayerInheritsNoDescriptorOfOurs) {
  const int64_t clip = add_clip("clip.mp4");
  // A descriptor without close-on-exec, as a library might leave one.
  const fs::path marker = dir_ / "marker";
  int leaked = ::open(marker.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(leaked, 0);
  auto opened = player_open(mpv_env(), {session_.id, clip});
  ::close(leaked);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto pid = players_->get(opened->instance_id)->child_pid();
  ASSERT_TRUE(pid.has_value());
  std::vector<std::string> ours;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(*pid) + "/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) {
      EXPECT_EQ(target, "/dev/null") << fd;
      continue;
    }
    if (target.starts_with(dir_.path().string())) ours.push_back(target);
  }
  EXPECT_TRUE(ours.empty()) << ours.front();
}

TEST_F(PlayerOpenTest, ExpiredSessionKeepsTheInstanceWhileItsRequestsFail) {
  const int64_t clip = add_clip("clip.mp4");
  auto brief = sessions_.open_session("vault-a", 1, 2, e2e_core::SecretBytes(key_.span()));
  ASSERT_TRUE(brief.has_value());
  auto grant = open_remote_stream(*players_, runtime_, sessions_, *db_, brief->id, clip);
  ASSERT_TRUE(grant.has_value()) << grant.error();
  EXPECT_EQ(grant->expires_at_ms, brief->expires_at_ms);
  ASSERT_TRUE(wait_until([&] { return util::now_ms_checked() > brief->expires_at_ms; }));
  EXPECT_EQ(stream_status(grant->stream_id, grant->token), 401);
  EXPECT_TRUE(players_->get(grant->stream_id) != nullptr);
}

TEST_F(PlayerOpenTest, RemoteStreams) {
  const int64_t clip = add_clip("clip.mp4");
  const int64_t legacy = add_clip("legacy.mp4", /*single_shot=*/true);

  auto single = open_remote_stream(*players_, runtime_, sessions_, *db_, session_.id, legacy);
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error(), "remote streaming requires a chunked (seekable) encrypted file");
  EXPECT_EQ(players_->size(), 0u);
  EXPECT_EQ(open_remote_stream(*players_, runtime_, sessions_, *db_, "  ", clip).error(), "session_id is required");
  EXPECT_EQ(open_remote_stream(*players_, runtime_, sessions_, *db_, "gone", clip).error(), "session not found");

  std::vector<RemoteStreamGrant> grants;
  for (int i = 0; i < 8; ++i) {
    auto grant = open_remote_stream(*players_, runtime_, sessions_, *db_, session_.id, clip);
    ASSERT_TRUE(grant.has_value()) << grant.error();
    grants.push_back(*grant);
  }
  const auto& g = grants[0];
  EXPECT_EQ(g.stream_path, "/stream/" + g.stream_id);
  EXPECT_EQ(g.loopback_port, *players_->port_slot().port);
  EXPECT_EQ(g.content_type, "video/mp4");
  EXPECT_EQ(g.total_bytes, clip_bytes().size());
  EXPECT_LE(g.expires_at_ms, session_.expires_at_ms);
  EXPECT_EQ(stream_status(g.stream_id, g.token), 206);
  EXPECT_TRUE(list_players(*players_).empty());
  EXPECT_FALSE(player_control(*players_, g.stream_id, {PlayerControlKind::Type::Play, 0}).value());

  // The ninth evicts the oldest, whose token is refused from then on.
  auto ninth = open_remote_stream(*players_, runtime_, sessions_, *db_, session_.id, clip);
  ASSERT_TRUE(ninth.has_value());
  EXPECT_EQ(players_->size(), 8u);
  EXPECT_EQ(players_->get(g.stream_id), nullptr);
  EXPECT_EQ(stream_status(g.stream_id, g.token), 401);
  EXPECT_EQ(stream_status(grants[1].stream_id, grants[1].token), 206);

  // An expired stream goes at the next open, whatever its age.
  auto brief = sessions_.open_session("vault-a", 1, 1, e2e_core::SecretBytes(key_.span()));
  ASSERT_TRUE(brief.has_value());
  // Make room first so the brief one is the youngest of eight.
  ASSERT_TRUE(close_player_instance(*players_, grants[1].stream_id, false));
  auto short_lived = open_remote_stream(*players_, runtime_, sessions_, *db_, brief->id, clip);
  ASSERT_TRUE(short_lived.has_value()) << short_lived.error();
  ASSERT_TRUE(wait_until([&] { return util::now_ms_checked() > brief->expires_at_ms; }));
  auto after = open_remote_stream(*players_, runtime_, sessions_, *db_, session_.id, clip);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(players_->get(short_lived->stream_id), nullptr);
  EXPECT_NE(players_->get(grants[2].stream_id), nullptr);  // the oldest live one stays: room was made
  EXPECT_EQ(players_->size(), 8u);

  // A session close revokes at once.
  EXPECT_EQ(close_players_for_session(*players_, session_.id), 8u);
  EXPECT_EQ(stream_status(after->stream_id, after->token), 401);
}

// A plain item plays in the window from its own copy as the catalogue resolves it; vault items,
// unknown ids and copies gone from the disk are refused with the catalogue's words.
TEST_F(PlayerOpenTest, PlainFileStreamsFromTheCatalogue) {
  const int64_t plain = add_item({.name = "plain.mp4"});
  const int64_t clip = add_clip("clip.mp4");
  const fs::path file = folder_path("A") / "plain.mp4";
  const std::string content = testing::pattern_text(50'000, 5);
  testing::write_file(file, content);

  auto media = e2e::load_plain_playable_media(*db_, plain, "default");
  ASSERT_TRUE(media.has_value()) << media.error();
  EXPECT_EQ(media->path, file.string());
  EXPECT_EQ(media->byte_size, content.size());
  EXPECT_EQ(e2e::load_plain_playable_media(*db_, clip, "default").error(), "media item is encrypted: play it through its vault");
  EXPECT_EQ(e2e::load_plain_playable_media(*db_, 987654, "default").error(), "failed to load media record: Query returned no rows");

  auto grant = open_plain_stream(*players_, runtime_, media->content_type, media->byte_size, testing::open_test_file(media->path));
  ASSERT_TRUE(grant.has_value()) << grant.error();
  const std::string prefix = "http://127.0.0.1:" + std::to_string(*players_->port_slot().port);
  ASSERT_TRUE(grant->url.starts_with(prefix + "/stream/" + grant->stream_id + "?token="));
  int fd = testing::connect_loopback(*players_->port_slot().port);
  testing::send_text(fd, "GET " + grant->url.substr(prefix.size()) + " HTTP/1.1\r\nHost: x\r\nRange: bytes=10-19\r\n\r\n");
  auto reply = testing::parse_reply(testing::receive_all(fd));
  ::close(fd);
  EXPECT_EQ(reply.status, 206);
  EXPECT_EQ(reply.body, content.substr(10, 10));
  // No instance is listed for it: the window's plain streams are not players.
  EXPECT_EQ(players_->size(), 0u);

  fs::remove(file);
  EXPECT_EQ(e2e::load_plain_playable_media(*db_, plain, "default").error(), "media file does not exist");
}

// A plain item's link lives only while its item is in the open library: the command refuses an
// item of another library, and a link handed out answers 404 once its item left the library
// (removed from it, trashed, or another library opened) while other links still play.
TEST_F(PlayerOpenTest, PlainStreamLinksServeOnlyTheOpenLibrarysItems) {
  struct Item {
    int64_t id = 0;
    std::string content;
  };
  auto make = [&](const std::string& name, uint8_t seed) {
    Item item{add_item({.name = name}), testing::pattern_text(20'000, seed)};
    testing::write_file(folder_path("A") / name, item.content);
    return item;
  };
  const Item kept = make("kept.mp4", 1);
  const Item unlinked = make("unlinked.mp4", 2);
  const Item trashed = make("trashed.mp4", 3);
  const Item elsewhere = make("elsewhere.mp4", 4);
  exec("UPDATE assets SET library_id = 'library-b' WHERE id = " + std::to_string(elsewhere.id));

  auto states = std::make_shared<app::StateRegistry>();
  states->manage(db_);
  states->manage(players_);
  auto active = std::make_shared<media_lib::ActiveLibrary>();
  states->manage(active);
  commands::Dispatcher dispatcher{states};
  register_player_commands(dispatcher);
  auto call = [&](int64_t media_id) {
    std::promise<commands::Answer> promise;
    auto future = promise.get_future();
    dispatcher.dispatch({"player_file_stream", commands::Json{{"request", {{"media_id", media_id}}}},
                         commands::Resolver([&](commands::Answer a) { promise.set_value(std::move(a)); })});
    return future.get();
  };
  // The status and body of a range of a link.
  auto fetch = [&](const commands::Answer& answer) {
    const std::string url = commands::Json::parse(answer.json).at("url");
    const std::string prefix = "http://127.0.0.1:" + std::to_string(*players_->port_slot().port);
    int fd = testing::connect_loopback(*players_->port_slot().port);
    testing::send_text(fd, "GET " + url.substr(prefix.size()) + " HTTP/1.1\r\nHost: x\r\nRange: bytes=100-199\r\n\r\n");
    auto reply = testing::parse_reply(testing::receive_all(fd));
    ::close(fd);
    return reply;
  };

  const auto refused = call(elsewhere.id);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(commands::Json::parse(refused.json), "media item is not in the open library");

  std::map<int64_t, commands::Answer> links;
  for (const Item* item : {&kept, &unlinked, &trashed}) {
    links[item->id] = call(item->id);
    ASSERT_TRUE(links[item->id].ok) << links[item->id].json;
    auto reply = fetch(links[item->id]);
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.body, item->content.substr(100, 100));
  }

  // Removed from the library (its file stays where it is), and moved to the trash.
  auto unlinked_item = media_lib::get_media_item(*db_, unlinked.id);
  ASSERT_TRUE(unlinked_item.has_value());
  ASSERT_TRUE(media_lib::unlink_media_workflow(dir_ / ".trash", *db_, *unlinked_item, dir_ / "vault-media").has_value());
  ASSERT_TRUE(fs::exists(folder_path("A") / "unlinked.mp4"));
  exec("UPDATE assets SET trashed_at_ms = 1700000000000 WHERE id = " + std::to_string(trashed.id));
  for (int round = 0; round < 2; ++round) {  // and stays so
    EXPECT_EQ(fetch(links[unlinked.id]).status, 404);
    EXPECT_EQ(fetch(links[trashed.id]).status, 404);
    EXPECT_EQ(fetch(links[kept.id]).status, 206);
  }

  // Another library opened: the links of the first one answer 404, and its items are refused.
  active->set("library-b");
  EXPECT_EQ(fetch(links[kept.id]).status, 404);
  const auto other = call(kept.id);
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(commands::Json::parse(other.json), "media item is not in the open library");
  const auto there = call(elsewhere.id);
  ASSERT_TRUE(there.ok) << there.json;
  EXPECT_EQ(fetch(there).body, elsewhere.content.substr(100, 100));
}

// Streams for the window's own media elements: a URL that carries its token, counted apart from
// the phones' streams, refused once the vault session closes.
TEST_F(PlayerOpenTest, WindowStreams) {
  const int64_t clip = add_clip("clip.mp4");
  const int64_t legacy = add_clip("legacy.mp4", /*single_shot=*/true);

  auto single = open_window_stream(*players_, runtime_, sessions_, *db_, session_.id, legacy);
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error(), "in-window playback requires a chunked (seekable) encrypted file");
  EXPECT_EQ(players_->size(), 0u);
  EXPECT_EQ(open_window_stream(*players_, runtime_, sessions_, *db_, " ", clip).error(), "session_id is required");
  EXPECT_EQ(open_window_stream(*players_, runtime_, sessions_, *db_, "gone", clip).error(), "session not found");

  auto remote = open_remote_stream(*players_, runtime_, sessions_, *db_, session_.id, clip);
  ASSERT_TRUE(remote.has_value()) << remote.error();
  std::vector<WindowStreamGrant> grants;
  for (size_t i = 0; i < kMaxWindowStreams + 1; ++i) {
    auto grant = open_window_stream(*players_, runtime_, sessions_, *db_, session_.id, clip);
    ASSERT_TRUE(grant.has_value()) << grant.error();
    grants.push_back(*grant);
  }
  const WindowStreamGrant& g = grants.back();
  const std::string token = token_of(g.stream_id);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(g.url, "http://127.0.0.1:" + std::to_string(*players_->port_slot().port) + "/stream/" + g.stream_id +
                       "?token=" + token);
  EXPECT_EQ(g.content_type, "video/mp4");
  EXPECT_EQ(g.total_bytes, clip_bytes().size());
  EXPECT_LE(g.expires_at_ms, session_.expires_at_ms);

  // The URL as a media element uses it: no header of ours, the token in the query.
  auto get = [&](const std::string& target) {
    int fd = testing::connect_loopback(*players_->port_slot().port);
    testing::send_text(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-15\r\n\r\n");
    auto reply = testing::parse_reply(testing::receive_all(fd));
    ::close(fd);
    return reply;
  };
  const std::string target = g.url.substr(g.url.find("/stream/"));
  auto reply = get(target);
  EXPECT_EQ(reply.status, 206);
  EXPECT_EQ(reply.body, clip_bytes().substr(0, 16));
  std::string tampered = target;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  EXPECT_EQ(get(tampered).status, 401);
  EXPECT_EQ(get("/stream/" + grants[1].stream_id + "?token=" + token).status, 401);  // another stream's token

  // Never listed or controlled; the ninth window stream closed the oldest window stream only.
  EXPECT_TRUE(list_players(*players_).empty());
  EXPECT_FALSE(player_control(*players_, g.stream_id, {PlayerControlKind::Type::Play, 0}).value());
  EXPECT_EQ(players_->size(), kMaxWindowStreams + 1);
  EXPECT_EQ(players_->get(grants[0].stream_id), nullptr);
  EXPECT_NE(players_->get(remote->stream_id), nullptr);
  EXPECT_EQ(stream_status(remote->stream_id, remote->token), 206);

  // The vault session closes: every stream of it is refused at once.
  EXPECT_EQ(close_players_for_session(*players_, session_.id), kMaxWindowStreams + 1);
  EXPECT_EQ(get(target).status, 401);
  EXPECT_EQ(players_->size(), 0u);
}

TEST_F(PlayerOpenTest, CompanionAndIinaLaunchLinesDriveAPlayer) {
  const int64_t clip = add_clip("clip.mp4");
  // Shims that turn each launch line into an mpv run; mpv refuses arguments it does not know, so
  // a wrong line fails the open.
  const fs::path companion = dir_ / "tools" / "kelmo-player";
  write_script(companion,
               "[ \"$1\" = --ipc-socket ] && [ $# -eq 2 ] || exit 64\n"
               "exec /usr/bin/mpv --vo=null --ao=null --no-config --idle=yes --input-ipc-server=\"$2\"");
  const fs::path iina = dir_ / "tools" / "iina-cli";
  write_script(iina,
               "[ \"$1\" = --no-stdin ] && [ \"$2\" = --keep-running ] || exit 64\n"
               "sock=${3#--mpv-input-ipc-server=}\n"
               "[ \"$sock\" != \"$3\" ] || exit 64\n"
               "hdr=${4#--mpv-http-header-fields=}\n"
               "[ \"$hdr\" != \"$4\" ] && [ $# -eq 5 ] || exit 64\n"
               "exec /usr/bin/mpv --vo=null --ao=null --no-config --idle=yes --input-ipc-server=\"$sock\" "
               "--http-header-fields=\"$hdr\" \"$5\"");

  struct Case {
    const char* what;
    PlayerEnv env;
  };
  PlayerEnv by_variable = mpv_env();
  by_variable.resolve_engine = [iina] {
    auto lookup = EngineLookup::from_process();
    lookup.getenv = [iina](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "KELMO_ZIB_MPV_PATH") return iina.string();
      return std::nullopt;
    };
    return resolve_player_engine(lookup);
  };
  const Case cases[] = {{"companion", env(companion, PlayerEngineKind::Companion)}, {"IINA", by_variable}};
  for (const Case& c : cases) {
    auto opened = player_open(c.env, {session_.id, clip});
    ASSERT_TRUE(opened.has_value()) << c.what << ": " << opened.error();
    const fs::path socket = players_->get(opened->instance_id)->socket_path();
    EXPECT_TRUE(wait_until([&] { return time_pos(socket) > 0.2; })) << c.what;
    EXPECT_EQ(player_close(*players_, opened->instance_id), true) << c.what;
  }
  EXPECT_EQ(player_launch_args({iina, PlayerEngineKind::Iina}, "/s", "", "/t"),
            (std::vector<std::string>{iina.string(), "--no-stdin", "--keep-running", "--mpv-input-ipc-server=/s", "/t"}));
  EXPECT_EQ(player_launch_args({"/p/mpv", PlayerEngineKind::Mpv}, "/s", "tok", "/t"),
            (std::vector<std::string>{"/p/mpv", "--no-config", "--idle=yes", "--force-window=immediate",
                                      "--input-ipc-server=/s"}));
}

TEST_F(PlayerOpenTest, DebianMpvOnPathShowsAWindow) {
  shell::testing::XvfbServer xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << xvfb.error();
  const int64_t clip = add_clip("clip.mp4");
  PlayerEnv e = mpv_env();
  e.resolve_engine = [] {
    auto lookup = EngineLookup::from_process();
    lookup.getenv = [](const char*) { return std::nullopt; };
    return resolve_player_engine(lookup);
  };
  auto opened = player_open(e, {session_.id, clip});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto instance = players_->get(opened->instance_id);
  auto pid = instance->child_pid();
  ASSERT_TRUE(pid.has_value());
  std::ifstream cmdline("/proc/" + std::to_string(*pid) + "/cmdline");
  std::string raw((std::istreambuf_iterator<char>(cmdline)), {});
  EXPECT_EQ(raw, std::string("/usr/bin/mpv") + '\0' + "--no-config" + '\0' + "--idle=yes" + '\0' +
                     "--force-window=immediate" + '\0' + "--input-ipc-server=" + instance->socket_path().string() +
                     '\0');
  EXPECT_TRUE(wait_until([&] { return time_pos(instance->socket_path()) > 0.2; }))
      << "mpv: " << playback_state(instance->socket_path());
  EXPECT_TRUE(wait_until([&] { return mpv_property(instance->socket_path(), "vo-configured") == true; }));
  EXPECT_EQ(close_all_players(*players_), 1u);
  EXPECT_NE(::kill(*pid, 0), 0);
}

}  // namespace
}  // namespace kz::e2e_player
