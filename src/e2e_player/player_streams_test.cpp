// Player instances with their stream backings: authorisation, closing, listing, and the loopback
// server reached through the manager with real vault files, tokens and a real child process.
#include "e2e_player/player_streams.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app-support/runtime.hpp"
#include "e2e-core/media_reader.hpp"
#include "e2e-core/session.hpp"
#include "e2e_player/stream_test_support.hpp"
#include "platform/child_process.hpp"
#include "test-support/env.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"

namespace kz::e2e_player {
namespace {

using namespace std::chrono_literals;
using namespace kz::e2e_player::testing;

// Gives each test one encrypted clip, a reader on it, an unexpired session and a fresh manager.
// The reader is shared by every stream a test opens, and the server starts only when the first
// stream is prepared.
class PlayerStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plain_ = pattern_text(300'000, 3);
    auto path = make_vault_file(dir_, "clip.mp4", plain_, "vault-a", key_);
    // The vault id and key must match those the file was written with just above.
    auto reader = e2e_core::open_encrypted_media("vault-a", key_.span(), path);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    reader_ = std::make_shared<e2e_core::EncryptedMediaReader>(std::move(*reader));
    session_.id = "session-1";
    session_.vault_id = "vault-a";
    // One hour is less than the 24-hour stream lifetime, so the tokens issued for this session end
    // with it.
    session_.expires_at_ms = util::now_ms_checked() + 3'600'000;
  }

  // Prepares a stream and registers its instance, as an open does.
  std::shared_ptr<PlayerInstance> open_stream(const e2e_core::VaultSession& session, bool remote = false) {
    // One id serves as both stream id and instance id; authorisation looks the instance up by the
    // stream id and would find nothing if they differed.
    const std::string id = util::new_uuid();
    auto prepared = prepare_chunked_stream(manager_, runtime_, session, id, reader_);
    EXPECT_TRUE(prepared.has_value()) << (prepared ? "" : prepared.error());
    PlayerInstance::Fields fields;
    fields.instance_id = id;
    fields.session_id = session.id;
    fields.media_id = 7;
    fields.media_name = "clip.mp4";
    // A remote stream has no local player, so it gets no socket path.
    fields.socket_path = remote ? std::filesystem::path() : dir_ / ("kz-" + id + ".sock");
    fields.created_at_ms = util::now_ms_checked();
    fields.expires_at_ms = prepared->expires_at_ms();
    fields.remote = remote;
    // Release disarms the prepared stream. Without it, the destructor would revoke the token when
    // this function returns and the registered instance would hold a dead one.
    fields.backing = prepared->release();
    auto instance = std::make_shared<PlayerInstance>(std::move(fields));
    EXPECT_TRUE(manager_.register_instance(instance));
    return instance;
  }

  // Throws for a legacy-file backing, so use it only on instances from open_stream.
  static const StreamBackingStream& stream_of(const PlayerInstance& instance) {
    return std::get<StreamBackingStream>(instance.backing());
  }

  kz::testing::TempDir dir_;
  e2e_core::SecretBytes key_ = vault_key(0x42);
  std::string plain_;
  std::shared_ptr<const e2e_core::EncryptedMediaReader> reader_;
  e2e_core::VaultSession session_;
  // Declared before the manager on purpose to outlive it: members are destroyed in reverse order,
  // so the manager stops its server while the runtime still exists.
  app_support::Runtime runtime_;
  PlayerManager manager_;
};

TEST_F(PlayerStreamsTest, Authorisation) {
  auto instance = open_stream(session_);
  const std::string id = instance->instance_id();
  const std::string token = stream_of(*instance).token;

  // A second valid token for the same stream and session that the instance does not hold.
  const std::string unheld = *manager_.tokens().issue(id, session_.id, session_.expires_at_ms - 1);
  const std::string other_session = *manager_.tokens().issue(id, "session-2", session_.expires_at_ms);

  PlayerInstance::Fields legacy_fields;
  legacy_fields.instance_id = util::new_uuid();
  legacy_fields.session_id = session_.id;
  legacy_fields.backing = StreamBackingLegacyFile{dir_ / "legacy.mp4"};
  write_file(dir_ / "legacy.mp4", "plain");
  auto legacy = std::make_shared<PlayerInstance>(legacy_fields);
  ASSERT_TRUE(manager_.register_instance(legacy));
  // Issued properly for the legacy instance and its session, so that the kind of backing is the
  // only reason left to refuse it.
  const std::string legacy_token = *manager_.tokens().issue(legacy_fields.instance_id, session_.id, session_.expires_at_ms);

  struct Case {
    const char* name;
    std::string stream;
    std::string token;
    bool allowed;
  };
  // Each refusal comes from a different point where possible: the unheld token fails the
  // comparison with the backing, the other session's fails the session check, the legacy one has
  // no stream backing, and the last and fourth fail verification because the token belongs to
  // another id.
  const Case cases[] = {
      {"its own token", id, token, true},
      {"token not held by the instance", id, unheld, false},
      {"token of another session", id, other_session, false},
      {"token for another stream", legacy_fields.instance_id, token, false},
      {"legacy-file instance", legacy_fields.instance_id, legacy_token, false},
      {"unknown instance", util::new_uuid(), token, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(authorize_player_stream(manager_, c.stream, c.token).has_value(), c.allowed) << c.name;
  }
  // The same reader object comes back, not a copy: it travelled from the fixture through the
  // prepared stream into the instance.
  EXPECT_EQ(stream_source_of(*instance), reader_);
  EXPECT_EQ(stream_source_of(*legacy), nullptr);

  // Closed: the instance is gone and its token revoked.
  EXPECT_TRUE(close_player_instance(manager_, id, true));
  // The instance lookup alone would refuse this, so the next check asks the token registry
  // directly to prove the revocation.
  EXPECT_FALSE(authorize_player_stream(manager_, id, token).has_value());
  EXPECT_FALSE(manager_.tokens().verify(id, token).has_value());
  // The legacy file goes with its instance.
  EXPECT_TRUE(close_player_instance(manager_, legacy_fields.instance_id, true));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "legacy.mp4"));
}

TEST_F(PlayerStreamsTest, CloseKillsAndReapsTheChildOnce) {
  auto instance = open_stream(session_);
  // No real player runs to create the socket, so a plain file stands in for it and its removal can
  // be checked below.
  write_file(instance->socket_path(), "");
  // Sleeps far longer than the test, so the close has to kill it rather than wait for it to end.
  auto child = platform::ChildProcess::spawn({"/bin/sleep", "600"});
  ASSERT_TRUE(child.has_value()) << child.error();
  // Read before the child is moved into the instance.
  const pid_t pid = child->pid();
  instance->set_child(std::move(*child));

  EXPECT_TRUE(close_player_instance(manager_, instance->instance_id(), /*kill=*/true));
  EXPECT_EQ(instance->status(), PlayerStatus::Closed);
  // Killed and reaped: no process, not even a zombie, is left under that id.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(instance->socket_path()));
  // The first close removed the instance from the registry, so a second one finds nothing and
  // reports false.
  EXPECT_FALSE(close_player_instance(manager_, instance->instance_id(), true));
}

// Both instances are registered in the same session; only the remote flag and the empty socket
// path set them apart.
TEST_F(PlayerStreamsTest, RemoteStreamsAreNeverListed) {
  auto player = open_stream(session_);
  auto remote = open_stream(session_, /*remote=*/true);
  auto listed = list_players(manager_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].instance_id, player->instance_id());
}

TEST_F(PlayerStreamsTest, ServedThroughTheManager) {
  auto instance = open_stream(session_);
  // A copy, so that the URL and token can still be used after the instance is closed further down.
  const StreamBackingStream stream = stream_of(*instance);
  ASSERT_TRUE(stream.url.starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(stream.url.ends_with("/stream/" + instance->instance_id()));
  EXPECT_LE(instance->expires_at_ms(), session_.expires_at_ms);

  // A second stream reuses the server's port.
  auto second = open_stream(session_);
  const std::string base = stream.url.substr(0, stream.url.find("/stream/"));
  EXPECT_TRUE(stream_of(*second).url.starts_with(base + "/stream/"));

  const std::string path = stream.url.substr(base.size());
  // Searching from the end finds the colon before the port, not the one after "http".
  const uint16_t port = static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  // The body goes to a file and only the status code to standard output, so the two can be checked
  // separately.
  auto [out, status] = run_command("curl -sS --max-time 60 -H 'Authorization: Bearer " + stream.token + "' -o '" +
                                   (dir_ / "got").string() + "' -w '%{http_code}' '" + stream.url + "'");
  EXPECT_EQ(out, "200");
  EXPECT_TRUE(read_file(dir_ / "got") == plain_);

  // Both ends of a byte range count, so 100-199 is 100 bytes, which matches substr(100, 100). The
  // token travels in the query here and in a header above.
  Reply ranged = http_exchange(port, get_request(path + "?token=" + stream.token, {"Range: bytes=100-199"}));
  EXPECT_EQ(ranged.status, 206);
  EXPECT_TRUE(ranged.body == plain_.substr(100, 100));

  // A session that expired keeps its instance, but its token no longer opens the stream;
  // a closed instance answers 401 too.
  e2e_core::VaultSession short_lived = session_;
  short_lived.id = "session-short";
  // One millisecond ahead: the token takes this earlier expiry, and the loop below waits until it
  // has passed.
  short_lived.expires_at_ms = util::now_ms_checked() + 1;
  auto expiring = open_stream(short_lived);
  const std::string expiring_path = "/stream/" + expiring->instance_id();
  while (util::now_ms_checked() <= short_lived.expires_at_ms) std::this_thread::yield();
  EXPECT_EQ(http_exchange(port, get_request(expiring_path, {"Authorization: Bearer " + stream_of(*expiring).token})).status,
            401);
  EXPECT_TRUE(manager_.get(expiring->instance_id()));

  // Two are closed, the first stream and the second. The expiring one belongs to "session-short"
  // and stays registered.
  EXPECT_EQ(close_players_for_session(manager_, session_.id), 2u);
  EXPECT_EQ(http_exchange(port, get_request(path, {"Authorization: Bearer " + stream.token})).status, 401);
  EXPECT_TRUE(manager_.get(expiring->instance_id()));
}

// Plain library files for the window's media elements: tokened, read-only, byte ranges; a token
// of one stream opens no other, the oldest of nine streams goes, and lock-all ends them all.
TEST_F(PlayerStreamsTest, PlainFilesServedByRange) {
  const std::string content = pattern_text(700'000, 11);
  const auto movie = dir_ / "movie.mp4";
  write_file(movie, content);
  auto grant = open_plain_stream(manager_, runtime_, "video/mp4", content.size(), open_test_file(movie));
  ASSERT_TRUE(grant.has_value()) << grant.error();
  ASSERT_TRUE(grant->url.starts_with("http://127.0.0.1:"));
  EXPECT_EQ(grant->total_bytes, content.size());
  EXPECT_EQ(grant->content_type, "video/mp4");
  const std::string base = grant->url.substr(0, grant->url.find("/stream/"));
  const uint16_t port = static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  const std::string target = grant->url.substr(base.size());
  const std::string path = "/stream/" + grant->stream_id;
  // Skips the seven characters of "?token=" to leave the bare token.
  const std::string token = target.substr(target.find("?token=") + 7);

  Reply whole = http_exchange(port, get_request(target));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers["content-type"], "video/mp4");
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_TRUE(whole.body == content);

  struct Case {
    std::string range;
    int status;
    // Read only for the 206 cases; the refused ranges leave both at zero.
    uint64_t start = 0, end = 0;
  };
  // The content is 700000 bytes, so the last valid offset is 699999. The suffix form "-10"
  // therefore means 699990-699999, the open form from 699990 selects the same bytes, 700000 starts
  // just past the end, and 9-3 runs backwards.
  const Case cases[] = {
      {"bytes=0-0", 206, 0, 0},
      {"bytes=262100-262300", 206, 262100, 262300},  // across the server's read buffer
      {"bytes=-10", 206, content.size() - 10, content.size() - 1},
      {"bytes=699990-", 206, 699990, content.size() - 1},
      {"bytes=700000-", 416},
      {"bytes=9-3", 416},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Reply r = http_exchange(port, get_request(target, {"Range: " + c.range}));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 206) {
      EXPECT_EQ(r.headers["content-range"],
                "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/" + std::to_string(content.size()));
      // The end is inclusive, hence the added one: 262100-262300 is 201 bytes.
      EXPECT_TRUE(r.body == content.substr(c.start, c.end - c.start + 1));
    } else {
      // A refused range still tells the client the full size, with a star in place of the range.
      EXPECT_EQ(r.headers["content-range"], "bytes */" + std::to_string(content.size()));
    }
  }
  Reply head = http_exchange(port, get_request(target, {}, "HEAD"));
  EXPECT_EQ(head.status, 200);
  // The length is that of the full file although no body follows.
  EXPECT_EQ(head.headers["content-length"], std::to_string(content.size()));
  EXPECT_EQ(head.body, "");

  // Read-only, tokened, and a token opens only its own stream.
  EXPECT_EQ(http_exchange(port, get_request(target, {}, "PUT")).status, 405);
  EXPECT_EQ(http_exchange(port, get_request(path)).status, 401);
  // One extra character is enough to make the token fail verification.
  EXPECT_EQ(http_exchange(port, get_request(path + "?token=" + token + "0")).status, 401);
  EXPECT_EQ(http_exchange(port, get_request(path, {"Authorization: Bearer " + token})).status, 200);
  // Same file and same kind of stream, but a new id; the refusal below therefore rests on the id
  // the token was issued for.
  auto other = open_plain_stream(manager_, runtime_, "video/mp4", content.size(), open_test_file(movie));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(http_exchange(port, get_request("/stream/" + other->stream_id + "?token=" + token)).status, 401);
  // A vault stream's token never opens a plain stream, nor the other way round.
  auto vault = open_stream(session_, /*remote=*/true);
  EXPECT_EQ(http_exchange(port, get_request(path + "?token=" + stream_of(*vault).token)).status, 401);
  EXPECT_EQ(http_exchange(port, get_request("/stream/" + vault->instance_id() + "?token=" + token)).status, 401);
  EXPECT_EQ(read_file(movie), content);

  // A copy that went away answers 404; eight newer streams push the first one out.
  const auto gone = dir_ / "gone.mp4";
  write_file(gone, "x");
  // Opened while the file still exists and removed afterwards. The file is opened anew at each
  // request, so the link turns to 404 while its token stays valid.
  auto vanishing = open_plain_stream(manager_, runtime_, "video/mp4", 1, open_test_file(gone));
  ASSERT_TRUE(vanishing.has_value());
  std::filesystem::remove(gone);
  EXPECT_EQ(http_exchange(port, get_request(vanishing->url.substr(base.size()))).status, 404);
  // Three plain streams are registered by now, so eight more make eleven; the limit of eight drops
  // the three oldest, the first one among them.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(open_plain_stream(manager_, runtime_, "video/mp4", 1, open_test_file(movie)));
  // The answer is 401 and not 404, because the dropped stream's token was revoked along with it.
  EXPECT_EQ(http_exchange(port, get_request(target)).status, 401);
  auto last = open_plain_stream(manager_, runtime_, "video/mp4", content.size(), open_test_file(movie));
  ASSERT_TRUE(last.has_value());
  // Offsets 5 to 9 are five bytes. This also shows that the newest stream works after the older
  // ones were dropped.
  EXPECT_EQ(http_exchange(port, get_request(last->url.substr(base.size()), {"Range: bytes=5-9"})).body,
            content.substr(5, 5));
  // The last stream was served just before, so the 401 that follows can only come from this call.
  manager_.revoke_all_access();
  EXPECT_EQ(http_exchange(port, get_request(last->url.substr(base.size()))).status, 401);
}

}  // namespace
}  // namespace kz::e2e_player
