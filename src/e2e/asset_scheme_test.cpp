// The asset scheme through its handler, over a real library database and vault files made by the
// encryption core; and the playable-media checks it shares with the players.
#include "e2e/asset_scheme.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app-support/runtime.hpp"
#include "app_state/active_session.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"
#include "desktop-shell/shell.hpp"
#include "desktop-shell/testing/xvfb.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "e2e-core/base64.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-core/encrypt.hpp"
#include "e2e-core/file_format.hpp"
#include "e2e-core/session.hpp"
#include "e2e/playable_media.hpp"
#include "e2e/sealed_covers.hpp"
#include "e2e/session_close.hpp"
#include "e2e_player/player_manager.hpp"
#include "e2e_player/player_open.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/sync/revision.hpp"

namespace kz::e2e {
namespace {

namespace fs = std::filesystem;
using media_lib::test::ItemSpec;

// Xorshift filler whose bytes depend just on `n` and `seed`, so a test can rebuild or slice the
// same content to compare against an answer. The + 1 gives seed 0 the state 1; an all-zero state
// would stay zero and fill the string with one repeated byte.
std::string pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Creates the parent folders first, since an ofstream does not, and replaces what the file held.
// The stream is a temporary, so it is flushed and closed when the statement ends and the bytes can
// be read back at once.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A 32-byte key, the length AES-256 takes, with one repeated byte. Different fills stand for
// unrelated keys: 0x42 is the test vault's, 0x77 the second vault's and 0x5c a file key.
e2e_core::SecretBytes key_of(uint8_t fill) {
  e2e_core::SecretBytes key(32);
  for (auto& b : key.mutable_span()) b = fill;
  return key;
}

TEST(AssetRoutes, Grammar) {
  using K = AssetRoute::Kind;
  struct Case {
    const char* path;
    std::optional<AssetRoute> route;
  };
  // Extra slashes in front are ignored and one may follow the id, but none may follow "poster". A
  // sign is part of the number, so "+12" is 12 and "-3" is kept as -3, while a lone "+" or a space
  // is refused. 9223372036854775808 is one more than int64_t can hold and must give no route
  // rather than a wrapped id. Kind names are matched by case.
  const Case cases[] = {
      {"/thumb/12", AssetRoute{K::Thumb, 12}},
      {"//thumb/12", AssetRoute{K::Thumb, 12}},
      {"thumb/12/", AssetRoute{K::Thumb, 12}},
      {"/thumb/12/poster", AssetRoute{K::ThumbPoster, 12}},
      {"/thumb/+12", AssetRoute{K::Thumb, 12}},
      {"/thumb/-3", AssetRoute{K::Thumb, -3}},
      {"/stream/7", AssetRoute{K::Stream, 7}},
      {"/stream/7/", AssetRoute{K::Stream, 7}},
      {"/subtitle/9", AssetRoute{K::Subtitle, 9}},
      {"/thumb/12/poster/", std::nullopt},
      {"/thumb/abc", std::nullopt},
      {"/thumb/7/x", std::nullopt},
      {"/thumb/", std::nullopt},
      {"/thumb", std::nullopt},
      {"/stream/7//", std::nullopt},
      {"/stream/7/poster", std::nullopt},
      {"/Thumb/7", std::nullopt},
      {"/thumb/ 7", std::nullopt},
      {"/thumb/+", std::nullopt},
      {"/thumb/9223372036854775808", std::nullopt},
      {"/other/7", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_asset_route(c.path), c.route) << c.path;

  // The path ends at "?" or "#", and the host is dropped whether the scheme or the host name
  // carries "kelmozib-asset". Without "//" there is no host, so "thumb/5" comes back with no
  // leading slash, a form the route grammar accepts as well.
  EXPECT_EQ(asset_uri_path("kelmozib-asset://localhost/thumb/7?x=1#y"), "/thumb/7");
  EXPECT_EQ(asset_uri_path("http://kelmozib-asset.localhost/stream/3"), "/stream/3");
  EXPECT_EQ(asset_uri_path("kelmozib-asset:///subtitle/4"), "/subtitle/4");
  EXPECT_EQ(asset_uri_path("kelmozib-asset:thumb/5"), "thumb/5");

  using H = std::vector<std::pair<std::string, std::string>>;
  // The first header that matches wins, whatever its case: "Range" comes before "range" here, so
  // "bytes=0-" is the answer and "bytes=5-" is ignored.
  EXPECT_EQ(asset_range_header(H{{"Accept", "*/*"}, {"Range", "bytes=0-"}, {"range", "bytes=5-"}}), "bytes=0-");
  // The two bytes of a UTF-8 "é" lie outside visible ASCII, so the header counts as absent instead
  // of being passed on in part.
  EXPECT_EQ(asset_range_header(H{{"RANGE", "bytes=\xc3\xa9"}}), std::nullopt);
  EXPECT_EQ(asset_range_header(H{}), std::nullopt);
}

TEST(AssetRoutes, PosterPaths) {
  EXPECT_EQ(poster_thumb_path("sealed/ab/cd/x.gif"), "sealed/ab/cd/x.gif.jpg");
  EXPECT_EQ(poster_thumb_path("sealed/ab/cd/x.GIF"), "sealed/ab/cd/x.GIF.jpg");
  // ".gif." in the middle of a file name also marks an animated cover; ".jpg" still goes at the
  // very end.
  EXPECT_EQ(poster_thumb_path("sealed/ab/x.gif.sealed"), "sealed/ab/x.gif.sealed.jpg");
  EXPECT_EQ(poster_thumb_path("sealed/ab/cd/x.jpg"), std::nullopt);
  // The ".gif" here belongs to a folder. Just the file name after the last slash decides, so
  // "y.jpg" has no poster.
  EXPECT_EQ(poster_thumb_path("sealed/x.gif/y.jpg"), std::nullopt);
}

TEST(AssetRoutes, WebVtt) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The first case drops the byte order mark, turns CRLF into LF and swaps the comma in the timing
  // line but not in "Hello, world". Each line gets its own newline, and the empty piece after a
  // final newline gets one too, so "hi\n" ends as "hi\n\n". Blank text before "WEBVTT" does not
  // lead to a second header. The invalid byte 0xff becomes U+FFFD. Literals are split after the
  // hex escapes, as "\xff" followed directly by "b" would be read as one longer escape.
  const Case cases[] = {
      {"\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello, world\r\n\r\n2\r\n",
       "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.500\nHello, world\n\n2\n\n"},
      {"WEBVTT\n\n00:01.000 --> 00:02.000\nhi\n", "WEBVTT\n\n00:01.000 --> 00:02.000\nhi\n\n"},
      {"  \nWEBVTT\n", "  \nWEBVTT\n\n"},
      {"a\xff" "b", "WEBVTT\n\na\xEF\xBF\xBD" "b\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(subtitle_to_webvtt(c.in), c.out);
}

// A library with vault items whose copies are real vault files, and the managed state the
// handler reads.
class AssetSchemeTest : public media_lib::test::MediaLibraryFixture {
 protected:
  // The base fixture goes first because the database and folder used below come from it. The
  // session is opened for "vault-a" with `key_`, the same pair `add_vault_item` encrypts with.
  // Opening it does not yet make it the active one: the slot stays empty, so a test can check the
  // refusal before it calls `open_vault`.
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    e2e_core::testing::install_app_config();
    auto tag = e2e_core::scope_tag_for_key(key_.span());
    // Copies as many leading bytes of the key's tag as the fixture's `vault_tag_` holds, which
    // ties the fixture's vault to `key_`. It has to happen before a test adds items.
    std::copy_n(tag.begin(), vault_tag_.size(), vault_tag_.begin());

    auto paths = std::make_shared<app::AppPaths>();
    paths->thumbnails_dir = dir_ / "thumbs";
    states_->manage(paths);
    states_->manage(db_);
    states_->manage(sessions_);
    states_->manage(slot_);
    auto session = sessions_->open_session("vault-a", 1, 3600, e2e_core::SecretBytes(key_.span()));
    ASSERT_TRUE(session.has_value());
    session_ = *session;
  }

  // Puts the id of the session opened in `SetUp` into the slot. Vault requests are answered with
  // 403 until this has run.
  void open_vault() { slot_->set(session_.id); }

  // A vault item whose copy holds `plain` encrypted for the open vault (or `other` vault).
  int64_t add_vault_item(const std::string& name, std::string_view plain, bool other_vault = false) {
    // The row is made the same way for both vaults; just the file differs. That way a refusal of
    // an `other_vault` item comes from what the file holds and not from the library's record of
    // it.
    int64_t id = add_item({.name = name, .vault = true});
    const fs::path file = folder_path("A") / name;
    const fs::path source = dir_ / ("plain-" + name);
    write_file(source, plain);
    // Frees the target path, so that what `encrypt_file` writes is the sole content there.
    fs::remove(file);
    // Key and vault id have to switch together: "vault-a" with `key_`, or "vault-b" with the 0x77
    // key that the second session in the cover test also uses.
    auto key = other_vault ? key_of(0x77) : e2e_core::SecretBytes(key_.span());
    auto made = e2e_core::encrypt_file(other_vault ? "vault-b" : "vault-a", key.span(),
                                       {"s", source.string(), file.string(), {}, {}});
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function returns the id. The same holds in `add_single_piece_item`.
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    // Marks the copy as encrypted in the library. Without the mark the item counts as plain media
    // and is refused before its file is opened, as the "plain.mp4" case in `PlayableMediaRefusals`
    // shows.
    exec("UPDATE locations SET crypto_scheme = 'kzib-v1' WHERE resource_id = (SELECT master_resource_id FROM assets "
         "WHERE id = " + std::to_string(id) + ")");
    return id;
  }

  // A vault item whose copy is a single-piece file: the header names the "single-shot" nonce
  // strategy and the payload is the whole plaintext sealed at once with the payload nonce and no
  // associated data, as older files were written.
  int64_t add_single_piece_item(const std::string& name, std::string_view plain) {
    // Builds the file by hand, header first and sealed payload straight after it. The nonce goes
    // into the header as base64 and must be the very one the payload is sealed with, and the file
    // key goes in wrapped under the vault key, so a reader with the session's key can recover
    // both.
    int64_t id = add_item({.name = name, .vault = true});
    const e2e_core::SecretBytes file_key = key_of(0x5c);
    const e2e_core::Bytes nonce = *e2e_core::random_nonce();
    e2e_core::FileHeader h;
    h.version = 1;
    h.vault_id = "vault-a";
    h.file_id = "single-" + name;
    h.original_format_code = 12;  // mp4
    h.cipher = {"AES-256-GCM", 0, std::string(e2e_core::kNonceStrategySingleShot), std::string(e2e_core::kAadModeNone),
                e2e_core::base64_encode(nonce), 1};
    // This slot is the one way to the file key: it is wrapped with `key_`, the key the session of
    // "vault-a" was opened with.
    h.slots.push_back({"vault", "vk-active", "AES-256-GCM", *e2e_core::wrap_file_key(key_.span(), file_key.span())});
    h.plaintext_size = plain.size();
    e2e_core::Bytes out = *e2e_core::encode_file_header(h);
    // One call seals the whole plaintext, with empty associated data to agree with `kAadModeNone`
    // in the header. An empty `plain` goes through the same path.
    auto sealed = e2e_core::encrypt_chunk(std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()),
                                          file_key.span(), nonce, {});
    EXPECT_TRUE(sealed.has_value());
    out.insert(out.end(), sealed->begin(), sealed->end());
    const fs::path file = folder_path("A") / name;
    fs::remove(file);
    write_file(file, std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
    exec("UPDATE locations SET crypto_scheme = 'kzib-v1' WHERE resource_id = (SELECT master_resource_id FROM assets "
         "WHERE id = " + std::to_string(id) + ")");
    return id;
  }

  // Calls the handler directly on the test's thread, with no runtime or lane between, so its
  // answer can also serve as the reference for what the spawned requests return.
  AssetResponse get(const std::string& path, std::optional<std::string> range = std::nullopt) {
    return handle_asset_request(*states_, AssetRequest{path, std::move(range)});
  }

  // Compares the name by exact case and returns the first match. The "(none)" result lets a table
  // of cases state that a header must be absent with the same comparison that checks a value.
  static std::string header(const AssetResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return "(none)";
  }

  // Shared by the session, the vault tag and the files the helpers encrypt; a change to one use
  // alone would make the vault's own files unreadable to it.
  e2e_core::SecretBytes key_ = key_of(0x42);
  std::shared_ptr<app::StateRegistry> states_ = std::make_shared<app::StateRegistry>();
  std::shared_ptr<e2e_core::SessionStore> sessions_ = std::make_shared<e2e_core::SessionStore>();
  std::shared_ptr<app::ActiveSessionSlot> slot_ = std::make_shared<app::ActiveSessionSlot>();
  // A copy of the session opened in `SetUp`. Tests use its id to close the session in the store,
  // and pass the copy itself to functions that take a session instead of the registry.
  e2e_core::VaultSession session_;
};

// Each refused item differs from a playable one in a single respect, so each error text can be
// matched to its cause. The session is passed in directly, so the active slot plays no part and
// `open_vault` is not called.
TEST_F(AssetSchemeTest, PlayableMediaRefusals) {
  const int64_t good = add_vault_item("good.mp4", pattern(1000, 1));
  const int64_t trashed = add_vault_item("trashed.mp4", pattern(1000, 2));
  exec("UPDATE assets SET trashed_at_ms = 5 WHERE id = " + std::to_string(trashed));
  const int64_t plain = add_item({.name = "plain.mp4"});
  const int64_t missing = add_vault_item("missing.mp4", pattern(1000, 3));
  // Records the copy as missing while its file still lies on disk. That separates this refusal
  // from the one for "gone.mp4", whose record is fine but whose file has been deleted.
  exec("INSERT INTO location_observations (location_id, installation_id, availability, observed_at_ms) SELECT l.id, " +
       media_lib::local_installation_id_sql() +
       ", 'missing', 1 FROM locations l JOIN assets a ON a.master_resource_id = l.resource_id WHERE a.id = " +
       std::to_string(missing));
  const int64_t gone = add_vault_item("gone.mp4", pattern(1000, 4));
  fs::remove(folder_path("A") / "gone.mp4");
  const int64_t other = add_item({.name = "other.mp4"});
  // This item has the encryption mark but was not added as a vault item, so it passes the check
  // that stops "plain.mp4" and fails at the vault check instead.
  exec("UPDATE locations SET crypto_scheme = 'kzib-v1' WHERE file_name = 'other.mp4'");

  struct Case {
    int64_t id;
    std::string error;
  };
  const Case cases[] = {
      {trashed, "cannot play deleted media"},
      {plain, "player_open currently expects an encrypted media item"},
      {missing, "media file is marked missing"},
      {gone, "encrypted media file does not exist"},
      {other, "media item does not belong to the active vault"},
      {999999, "failed to load media record: Query returned no rows"},
  };
  for (const Case& c : cases) {
    // No id in the table may yield a value; the ASSERT below is needed because reading `error()`
    // of a result that holds a value is undefined.
    auto r = load_playable_media(*db_, session_, c.id);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  auto ok = load_playable_media(*db_, session_, good);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->name, "good.mp4");
  EXPECT_EQ(ok->path, (folder_path("A") / "good.mp4").string());
}

TEST_F(AssetSchemeTest, Thumbnails) {
  const fs::path thumbs = dir_ / "thumbs";
  // Seals `bytes` at `rel` for the given session's vault and points the item's resource at it.
  auto cover = [&](int64_t item, const std::string& rel, std::string_view bytes, const e2e_core::VaultSession& session) {
    write_file(dir_ / "cover-plain", bytes);
    auto sealed = seal_file_for_session(session, dir_ / "cover-plain", thumbs / rel);
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    exec("UPDATE asset_resources SET thumb_rel = '" + rel + "' WHERE id = (SELECT master_resource_id FROM assets WHERE id = " +
         std::to_string(item) + ")");
  };
  // Real signatures of the three formats followed by filler. They suffice to tell the type, but no
  // decoder would accept them, so the web view test makes a proper image instead.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + pattern(200, 1);
  const std::string gif = "GIF89a" + pattern(100, 2);
  const std::string jpeg = "\xff\xd8\xff" + pattern(100, 3);

  const int64_t still = add_item({.name = "a.mp4", .vault = true});
  cover(still, "sealed/ab/cd/a.png", png, session_);
  const int64_t animated = add_item({.name = "b.mp4", .vault = true});
  cover(animated, "sealed/ab/cd/b.GIF", gif, session_);
  // The poster is found by name alone: "sealed/ab/cd/b.GIF" plus ".jpg". "unused.mp4" is there
  // because `cover` needs an item to point at the file; the test requests the poster through
  // `animated`.
  cover(add_item({.name = "unused.mp4", .vault = true}), "sealed/ab/cd/b.GIF.jpg", jpeg, session_);
  const int64_t plain_thumb = add_item({.name = "c.mp4"});
  // An ordinary cover, not encrypted and outside "sealed/". The scheme does not serve it and
  // answers 404.
  write_file(thumbs / "ab/cd/c.jpg", jpeg);
  exec("UPDATE asset_resources SET thumb_rel = 'ab/cd/c.jpg' WHERE id = (SELECT master_resource_id FROM assets WHERE id = " +
       std::to_string(plain_thumb) + ")");
  // This second session stays open in the store for the whole test, yet its cover is still
  // refused, because the vault in the slot decides and not which sessions happen to be open.
  auto other_session = sessions_->open_session("vault-b", 1, 3600, key_of(0x77));
  ASSERT_TRUE(other_session.has_value());
  const int64_t foreign = add_item({.name = "d.mp4", .vault = true});
  cover(foreign, "sealed/ab/cd/d.png", png, *other_session);
  const int64_t no_cover = add_item({.name = "e.mp4", .vault = true});

  // The session exists in the store at this point, but the slot is empty, so the answer is 403.
  EXPECT_EQ(get("/thumb/" + std::to_string(still)).status, 403);
  open_vault();
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;
  };
  // 400 is for a path that is no route, 404 for a route whose cover cannot be given: a still image
  // has no poster, and the cover sealed for "vault-b" does not open with this vault's key. The
  // second case shows that the loose spelling "//thumb/+id" reaches the same cover.
  const Case cases[] = {
      {"/thumb/" + std::to_string(still), 200, "image/png", png},
      {"//thumb/+" + std::to_string(still), 200, "image/png", png},
      {"/thumb/" + std::to_string(still) + "/poster", 404, "", ""},
      {"/thumb/" + std::to_string(animated), 200, "image/gif", gif},
      {"/thumb/" + std::to_string(animated) + "/poster", 200, "image/jpeg", jpeg},
      {"/thumb/" + std::to_string(plain_thumb), 404, "", ""},
      {"/thumb/" + std::to_string(foreign), 404, "", ""},
      {"/thumb/" + std::to_string(no_cover), 404, "", ""},
      {"/thumb/" + std::to_string(still) + "/poster/", 400, "", ""},
      {"/thumb/abc", 400, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    AssetResponse r = get(c.path);
    EXPECT_EQ(r.status, c.status);
    // Compared inside EXPECT_TRUE so that a failure does not print the binary bodies; the stream
    // tests do the same with bodies of several MiB.
    EXPECT_TRUE(r.body == c.body);
    if (c.status == 200) {
      EXPECT_EQ(header(r, "Content-Type"), c.type);
      EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    } else {
      EXPECT_TRUE(r.headers.empty());
    }
  }
  // Emptying the slot is enough to refuse the cover that was served a moment ago, although the
  // session itself is still open in the store.
  slot_->clear();
  EXPECT_EQ(get("/thumb/" + std::to_string(still)).status, 403);
}

TEST_F(AssetSchemeTest, StreamAnswers) {
  // 20 MiB is more than twice `kAssetStreamCap`, so both an answer from the start and one from the
  // middle are cut by the cap and not by the end of the file.
  const std::string big = pattern(20 * 1024 * 1024, 5);
  const std::string small = pattern(1000, 6);
  const int64_t big_id = add_vault_item("big.mp4", big);
  const int64_t small_id = add_vault_item("small.mp4", small);
  const int64_t empty_id = add_vault_item("empty.mp4", "");
  const int64_t foreign_id = add_vault_item("foreign.mp4", small, /*other_vault=*/true);

  EXPECT_EQ(get("/stream/" + std::to_string(small_id)).status, 403);
  open_vault();
  struct Case {
    const char* name;
    int64_t id;
    std::optional<std::string> range;
    int status;
    std::string content_range;
    std::string body;
  };
  // The cap is 8388608 bytes, so a request without a range on 20 MiB gets 206 with bytes 0 to
  // 8388607, and one from 10000000 ends at 10000000 + 8388608 - 1 = 18388607. A file under the cap
  // is 200 without a range but 206 with one, even when the range covers it all. The last byte of
  // 1000 is 999, so a start at 1000 is 416, as are two ranges at once and any range on an empty
  // file.
  const Case cases[] = {
      {"20 MiB without range", big_id, std::nullopt, 206, "bytes 0-8388607/20971520", big.substr(0, 8388608)},
      {"past the first 8 MiB", big_id, "bytes=10000000-", 206, "bytes 10000000-18388607/20971520",
       big.substr(10000000, 8388608)},
      {"bytes=0- on 1000", small_id, "bytes=0-", 206, "bytes 0-999/1000", small},
      {"whole small", small_id, std::nullopt, 200, "(none)", small},
      {"bytes=1000- on 1000", small_id, "bytes=1000-", 416, "bytes */1000", ""},
      {"two ranges", small_id, "bytes=0-1,5-9", 416, "bytes */1000", ""},
      {"empty without range", empty_id, std::nullopt, 200, "(none)", ""},
      {"empty with range", empty_id, "bytes=0-", 416, "bytes */0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssetResponse r = get("/stream/" + std::to_string(c.id), c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Content-Range"), c.content_range);
    EXPECT_TRUE(r.body == c.body);
    if (c.status == 416) {
      EXPECT_EQ(r.headers.size(), 1u);
    } else {
      EXPECT_EQ(header(r, "Content-Type"), "video/mp4");
      EXPECT_EQ(header(r, "Cache-Control"), "no-store");
      EXPECT_EQ(header(r, "Content-Length"), std::to_string(c.body.size()));
    }
  }
  // A file encrypted for another vault gets the same 404 as an id that does not exist.
  EXPECT_EQ(get("/stream/" + std::to_string(foreign_id)).status, 404);
  EXPECT_EQ(get("/stream/424242").status, 404);
  // Here the slot keeps its id and the session behind it is closed in the store. That must refuse
  // with 403 just as an empty slot does.
  sessions_->close_session(session_.id);
  EXPECT_EQ(get("/stream/" + std::to_string(small_id)).status, 403);
}

// A single-piece file cannot be read by ranges: it is opened whole and answered whole, whatever
// range was asked, without a promise of ranges; one whose seal does not open is a server error.
// With the stream lane managed (as the window does), stream requests are answered on that one
// thread, the same answers the handler gives; other routes stay on the runtime. Jobs posted
// before the lane ends still run.
TEST_F(AssetSchemeTest, StreamRequestsTakeTheLane) {
  // 3145745 bytes: below the 8 MiB cap, so a range to the end is answered in full, and 17 bytes
  // off a round size.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  const int64_t id = add_vault_item("lane.mp4", big);
  open_vault();
  // Must be managed before the first request is spawned; `spawn_asset_request` uses the lane just
  // when the registry has one.
  states_->manage(std::make_shared<AssetStreamLane>());
  app_support::Runtime runtime;

  struct Answer {
    AssetResponse response;
    std::thread::id thread;
  };
  // Four stream requests cover the whole file, a tail that starts 6 bytes before the 1 MiB mark, a
  // few bytes and a start past the end. The other two, an item without a cover and an unknown
  // route, must not reach the lane.
  const std::vector<AssetRequest> requests = {
      {"/stream/" + std::to_string(id), std::nullopt},       {"/stream/" + std::to_string(id), "bytes=1048570-"},
      {"/stream/" + std::to_string(id), "bytes=5-9"},        {"/stream/" + std::to_string(id), "bytes=99999999-"},
      {"/thumb/" + std::to_string(id), std::nullopt},        {"/nothing/1", std::nullopt},
  };
  // Sized before anything is spawned, since the callbacks run on other threads and index into it;
  // it must not grow while they may still run. Each request has its own promise, so the answers
  // may arrive in any order.
  std::vector<std::promise<Answer>> answered(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    // `i` is captured by value because the loop moves on before the callback runs. The thread id
    // is taken inside `respond`, so it names the thread that delivered the answer.
    spawn_asset_request(states_, runtime, requests[i], [&answered, i](AssetResponse r) {
      answered[i].set_value(Answer{std::move(r), std::this_thread::get_id()});
    });
  }
  std::set<std::thread::id> stream_threads, other_threads;
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].path + " " + requests[i].range.value_or("-"));
    // Blocks until that request is answered. After the loop no callback is left to touch
    // `answered`.
    Answer a = answered[i].get_future().get();
    const AssetResponse expected = get(requests[i].path, requests[i].range);
    EXPECT_EQ(a.response.status, expected.status);
    EXPECT_EQ(a.response.headers, expected.headers);
    EXPECT_TRUE(a.response.body == expected.body);
    (requests[i].path.starts_with("/stream/") ? stream_threads : other_threads).insert(a.thread);
  }
  // Ties the comparison to known bytes: the tail from 1048570 is 2097175 bytes long and must equal
  // the source, so the two paths cannot agree on a wrong answer.
  EXPECT_EQ(get(requests[1].path, requests[1].range).body, big.substr(1048570));
  // Four requests, one thread. ASSERT because the lines below dereference the set's first element.
  ASSERT_EQ(stream_threads.size(), 1u);
  EXPECT_FALSE(other_threads.contains(*stream_threads.begin()));
  // The answers must not have been built inline in the call to `spawn_asset_request`.
  EXPECT_NE(*stream_threads.begin(), std::this_thread::get_id());

  // Declared outside the block so that it outlives the lane whose jobs refer to it.
  std::atomic<int> ran{0};
  {
    // Leaving this block destroys the lane, which finishes its 20 jobs first, so the count below
    // can be read with no further wait.
    AssetStreamLane lane;
    for (int i = 0; i < 20; ++i) lane.post([&ran] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 20);
}

TEST_F(AssetSchemeTest, SinglePieceStreams) {
  const std::string clip = pattern(3 * 1024 * 1024 + 17, 8);
  const int64_t single = add_single_piece_item("single.mp4", clip);
  const int64_t empty = add_single_piece_item("single-empty.mp4", "");
  const int64_t damaged = add_single_piece_item("damaged.mp4", pattern(5000, 9));
  {
    const fs::path file = folder_path("A") / "damaged.mp4";
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // Opened for reading and writing, the file keeps its other bytes. With 5000 bytes of
    // plaintext, 100 bytes before the end lies inside the sealed payload, so the header still
    // parses and the failure comes from opening the seal. The block closes the file before the
    // first request reads it.
    f.seekp(-100, std::ios::end);
    f.put('\x5a');
  }
  EXPECT_EQ(get("/stream/" + std::to_string(single)).status, 403);
  open_vault();
  struct Case {
    const char* name;
    int64_t id;
    std::optional<std::string> range;
    std::string body;
  };
  // The body is `clip` in full for each range. "bytes=99999999-" would be 416 on a file that can
  // be read by ranges; here it is 200 like the rest.
  const Case cases[] = {
      {"without range", single, std::nullopt, clip},
      {"a range is ignored", single, "bytes=100-199", clip},
      {"an unsatisfiable range is ignored", single, "bytes=99999999-", clip},
      {"empty", empty, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssetResponse r = get("/stream/" + std::to_string(c.id), c.range);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == c.body);
    EXPECT_EQ(header(r, "Content-Type"), "video/mp4");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    EXPECT_EQ(header(r, "Content-Length"), std::to_string(c.body.size()));
    // A player that saw Accept-Ranges would try to seek by ranges and get the whole file back each
    // time.
    EXPECT_EQ(header(r, "Accept-Ranges"), "(none)");
    EXPECT_EQ(header(r, "Content-Range"), "(none)");
  }
  AssetResponse bad = get("/stream/" + std::to_string(damaged));
  // The seal is checked over the whole payload at once, so damage to one byte leaves nothing to
  // send: 500 with an empty body and no partial clip.
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(bad.body.empty());
}

TEST_F(AssetSchemeTest, Subtitles) {
  const std::string srt = "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,500\r\nHi, you\r\n";
  const std::string vtt = "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.500\nHi, you\n\n";
  // The subtitle route takes a resource id and not the asset id that `add_item` returns, so each
  // item is translated first.
  auto resource_of = [&](int64_t item) {
    return scalar("SELECT master_resource_id FROM assets WHERE id = " + std::to_string(item));
  };
  const int64_t public_item = add_item({.name = "public.srt", .file_type = 3});
  write_file(folder_path("A") / "public.srt", srt);
  // A vault item whose file was left unencrypted. It is refused with 403 even while the vault is
  // open, so plain text in a vault is not served by accident.
  const int64_t plain_in_vault = add_item({.name = "leak.srt", .file_type = 3, .vault = true});
  write_file(folder_path("A") / "leak.srt", srt);
  const int64_t sealed = add_vault_item("sealed.srt", srt);
  const int64_t huge = add_item({.name = "huge.srt", .file_type = 3});
  // One byte over the cap, the smallest size that must be refused. The same text is tried plain
  // and sealed, as the two are read in different ways.
  write_file(folder_path("A") / "huge.srt", std::string(kAssetSubtitleCap + 1, 'a'));
  const int64_t huge_sealed = add_vault_item("huge-sealed.srt", std::string(kAssetSubtitleCap + 1, 'a'));

  // The vault is still closed here: a subtitle outside the vault needs no session.
  AssetResponse pub = get("/subtitle/" + std::to_string(resource_of(public_item)));
  EXPECT_EQ(pub.status, 200);
  EXPECT_EQ(pub.body, vtt);
  EXPECT_EQ(header(pub, "Content-Type"), "text/vtt; charset=utf-8");
  EXPECT_EQ(header(pub, "Cache-Control"), "no-store");
  EXPECT_EQ(get("/subtitle/" + std::to_string(resource_of(sealed))).status, 403);  // vault closed

  open_vault();
  EXPECT_EQ(get("/subtitle/" + std::to_string(resource_of(sealed))).body, vtt);
  EXPECT_EQ(get("/subtitle/" + std::to_string(resource_of(plain_in_vault))).status, 403);
  EXPECT_EQ(get("/subtitle/" + std::to_string(resource_of(huge))).status, 404);
  EXPECT_EQ(get("/subtitle/" + std::to_string(resource_of(huge_sealed))).status, 404);
  EXPECT_EQ(get("/subtitle/987654").status, 404);
  // "x" is no id, so this fails as a route with 400, while the unknown number before it is a valid
  // route that finds nothing.
  EXPECT_EQ(get("/subtitle/x").status, 400);
}

}  // namespace
}  // namespace kz::e2e

// The real web view under a private X server: a sealed cover loads in an <img> through the
// scheme, and once the vault is closed the next request is refused with 403.
namespace kz::e2e {
namespace {

struct SeenRequest {
  std::string path;
  int status = 0;
  std::optional<std::string> range;
};

// A web view whose page is empty and whose "kelmozib-asset" requests go through the asset
// handler, each recorded with its answer's status.
std::expected<std::unique_ptr<shell::Shell>, std::string> web_view_over_the_scheme(
    const std::shared_ptr<app::StateRegistry>& states, app_support::Runtime& runtime, std::mutex& seen_mutex,
    std::vector<SeenRequest>& seen,
    std::string csp = "default-src 'self'; img-src kelmozib-asset:; media-src kelmozib-asset:") {
  shell::ShellOptions o;
  // Answers any page path with the same empty document, so the scripts passed to `call_page` build
  // what they need.
  o.page_assets = [](std::string_view) -> std::optional<shell::SchemeResponse> {
    return shell::SchemeResponse{200, "text/html; charset=utf-8", "<!doctype html><html><body></body></html>", {}};
  };
  // The policy has to name the scheme as an image and media source, or the page would block the
  // request before it reached the handler.
  o.content_security_policy = std::move(csp);
  // The handler holds `runtime`, `seen_mutex` and `seen` by reference and outlives this function
  // inside the shell, so the caller has to keep all three alive as long as the shell. `states` is
  // copied and shares ownership.
  o.schemes.emplace_back("kelmozib-asset", [&, states](shell::SchemeRequest req, std::shared_ptr<shell::SchemeResponder> r) {
    AssetRequest request{asset_uri_path(req.uri), asset_range_header(req.headers)};
    // Runs on the lane or a runtime thread, hence the lock. `request` and the responder are
    // captured by value, as the scheme handler has returned by then.
    spawn_asset_request(states, runtime, request, [&, r, request](AssetResponse answer) {
      {
        // Recorded before `respond`, so once the page has seen an answer, its entry is already in
        // `seen`. The block drops the lock before the answer is handed on.
        std::lock_guard guard(seen_mutex);
        seen.push_back({request.path, answer.status, request.range});
      }
      // The shell takes the type in a field of its own, so Content-Type is moved there from the
      // headers. Error answers without that header keep the neutral default.
      shell::SchemeResponse out{answer.status, "application/octet-stream", std::move(answer.body), {}};
      for (auto& [name, value] : answer.headers) {
        if (name == "Content-Type") out.mime = value;
        else out.headers.emplace_back(name, value);
      }
      r->respond(std::move(out));
    });
  });
  return shell::Shell::create(std::move(o));
}

TEST_F(AssetSchemeTest, WebViewLoadsASealedCoverUntilTheVaultCloses) {
  shell::testing::XvfbServer xvfb;
  // Without an X server the test cannot show a web view, so it is skipped and not failed.
  if (!xvfb.ok()) GTEST_SKIP() << xvfb.error();

  const fs::path png = dir_ / "cover-src.png";
  int status = 0;
  // The browser really decodes this image, so it must be a valid PNG. Its width of 64 is what the
  // page reports back.
  shell::testing::run_capture("ffmpeg -v error -y -f lavfi -i color=red:size=64x48 -frames:v 1 '" + png.string() + "' 2>&1",
                              &status);
  ASSERT_EQ(status, 0);
  const int64_t movie = add_item({.name = "film.mp4", .vault = true});
  ASSERT_TRUE(seal_file_for_session(session_, png, dir_ / "thumbs" / "sealed/aa/bb/film.png").has_value());
  exec("UPDATE asset_resources SET thumb_rel = 'sealed/aa/bb/film.png' WHERE id = (SELECT master_resource_id FROM assets "
       "WHERE id = " + std::to_string(movie) + ")");
  open_vault();

  std::mutex seen_mutex;
  std::vector<SeenRequest> seen;
  auto made = web_view_over_the_scheme(states_, runtime_, seen_mutex, seen);
  ASSERT_TRUE(made.has_value()) << made.error();

  // The second load asks for thumb/<id>/ so that no cached answer stands in for the request.
  auto load_cover = [&](const std::string& suffix) {
    // Gives the image's natural width, or -1 when it fails to load or decode, so a refusal arrives
    // as a value and not as a script error.
    return "const img = new Image(); img.src = 'kelmozib-asset://localhost/thumb/" + std::to_string(movie) + suffix +
           "'; try { await img.decode(); return img.naturalWidth; } catch (e) { return -1; }";
  };
  nlohmann::json open_width;
  nlohmann::json closed_width;
  const bool loaded = shell::testing::drive(**made, [&](shell::Shell& s) {
    auto first = s.call_page(load_cover(""), std::chrono::seconds(60));
    if (first) open_width = nlohmann::json::parse(*first);
    else ADD_FAILURE() << first.error();
    // The first load has finished by now, since `call_page` waits for its result, so no cover
    // request is in flight when the slot is emptied.
    slot_->clear();
    auto second = s.call_page(load_cover("/"), std::chrono::seconds(60));
    if (second) closed_width = nlohmann::json::parse(*second);
    else ADD_FAILURE() << second.error();
  });
  ASSERT_TRUE(loaded) << "the page did not load";
  EXPECT_EQ(open_width, 64);
  EXPECT_EQ(closed_width, -1);
  std::lock_guard guard(seen_mutex);
  const std::string id = std::to_string(movie);
  std::vector<std::pair<std::string, int>> got;
  for (const SeenRequest& r : seen) got.emplace_back(r.path, r.status);
  // Compares the full list, so a repeated request or one the page was not told to make would fail
  // the test too. Both spellings lead to the same route; the vault's state alone makes the
  // difference between 200 and 403.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"/thumb/" + id, 200}, {"/thumb/" + id + "/", 403}}));
}

}  // namespace
}  // namespace kz::e2e

// The window's own <video> plays a vault video from the loopback stream server, seeks far into
// it by byte ranges and shows the cues of a sealed subtitle file loaded through the scheme; once
// the vault closes, the next media request is refused.
namespace kz::e2e {
namespace {

// A loopback relay in front of the stream server that records, for each connection, the
// request line, its Range header and the status line of the answer.
class RecordingRelay {
 public:
  // `range` is the header's value without leading spaces, or none when the client sent no such
  // header. `status_line` is empty when the connection ended before the upstream answered.
  struct Seen {
    std::string request_line;
    std::optional<std::string> range;
    std::string status_line;
  };

  // Binds to port 0 on loopback, so the system picks a free port and `getsockname` reads it back.
  // If a step fails, `port()` stays 0 and no thread is started; the caller has to check for that.
  // The accept thread starts last, when the listener and all members are ready.
  explicit RecordingRelay(uint16_t upstream) : upstream_(upstream) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. Shutting the sockets down wakes threads blocked in `poll`, `recv` or
  // `accept4`. The acceptor is joined before the workers because it may still add to `workers_`.
  // The joins happen without the lock, which `relay` needs to finish. The listener is closed last,
  // so its number cannot be reused while the acceptor still uses it.
  ~RecordingRelay() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
      // A worker that is still connecting upstream has no server socket in the set yet. It ends
      // through its client socket, which was entered before the worker started.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }

  uint16_t port() const { return port_; }
  // Returns a copy of the finished connections. One that is still open is not listed yet, because
  // `relay` adds its entry at the end.
  std::vector<Seen> seen() {
    std::lock_guard guard(mutex_);
    return seen_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor's shutdown makes `accept4` fail, which is the way out of the loop; a signal
      // alone just repeats the call.
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The check and the insert share one lock with the destructor. A new client is thus either
      // in `open_` when the destructor shuts the sockets down or is closed right here, and none is
      // left for a worker to wait on forever.
      std::lock_guard guard(mutex_);
      if (stopping_) {
        ::close(client);
        return;
      }
      open_.insert(client);
      workers_.emplace_back([this, client] { relay(client); });
    }
  }

  // Returns a connected socket that the caller must close, or -1; a socket that could not connect
  // is closed here.
  int connect_upstream() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(upstream_);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  // The search runs on a lowered copy of the same length, so positions found there are valid in
  // `head` and the value keeps its case. The leading CRLF keeps "If-Range:" from matching. The 8
  // skips "\r\nrange:", so "Range: bytes=0-" gives "bytes=0-".
  static std::optional<std::string> range_of(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\r\nrange:");
    if (at == std::string::npos) return std::nullopt;
    const size_t begin = head.find_first_not_of(' ', at + 8);
    return head.substr(begin, head.find("\r\n", begin) - begin);
  }

  // Copies both ways until either side is done; the request head and the status line are
  // recorded on their way through.
  void relay(int client) {
    // Connects before taking the lock, so a slow connect does not hold up the other connections.
    // On -1 the copy loop is skipped and the client is just closed, with nothing recorded.
    int server = connect_upstream();
    {
      std::lock_guard guard(mutex_);
      if (server >= 0) open_.insert(server);
    }
    std::string head;
    std::string answer;
    bool head_done = false;
    bool answer_done = false;
    char buffer[65536];
    // Index 0 is the client and 1 the server, so `1 - i` below is the side to write to.
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (server >= 0) {
      // Waits without a timeout. It ends when a peer sends or closes, or when the destructor shuts
      // the sockets down.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool ended = false;
      for (int i = 0; i < 2 && !ended; ++i) {
        // Hang-ups and errors go to `recv` as well: it first delivers what is still buffered and
        // then reports the end with 0 or less.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          ended = true;
          break;
        }
        // The head may arrive in several pieces, so it is collected until its blank line. After
        // that nothing more is kept: a second request on the same connection is passed on but not
        // recorded.
        if (i == 0 && !head_done) {
          head.append(buffer, static_cast<size_t>(n));
          head_done = head.find("\r\n\r\n") != std::string::npos;
        }
        if (i == 1 && !answer_done) {
          // The status line comes first, so at most 256 bytes of a piece are kept and the video
          // data behind it is not stored.
          answer.append(buffer, std::min<size_t>(static_cast<size_t>(n), 256));
          answer_done = answer.find("\r\n") != std::string::npos;
        }
        const int to = fds[1 - i].fd;
        // `send` may take fewer bytes than offered, so it is repeated from where it stopped.
        // MSG_NOSIGNAL turns a closed peer into an error return; a player that drops a connection
        // in mid-answer would otherwise end the test process with SIGPIPE.
        for (ssize_t sent = 0; sent < n && !ended;) {
          const ssize_t w = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) ended = true;
          else sent += w;
        }
      }
      if (ended) break;
    }
    // The lock is held until both sockets are out of `open_` and closed. If one were closed while
    // still listed, its number could be reused and the destructor would shut down a stranger's
    // socket.
    std::lock_guard guard(mutex_);
    // A connection that sent nothing leaves no entry.
    if (!head.empty()) {
      seen_.push_back({head.substr(0, head.find("\r\n")), range_of(head), answer.substr(0, answer.find("\r\n"))});
    }
    open_.erase(client);
    ::close(client);
    if (server >= 0) {
      open_.erase(server);
      ::close(server);
    }
  }

  uint16_t upstream_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  // Guards `stopping_`, `open_` and `seen_`, and `workers_` while the acceptor adds to it.
  // `upstream_`, `listener_` and `port_` are set before the first thread starts and stay as they
  // are.
  std::mutex mutex_;
  bool stopping_ = false;
  std::set<int> open_;
  // Finished threads stay here until the destructor joins them.
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
};

TEST_F(AssetSchemeTest, WebViewPlaysAndSeeksAVaultVideoUntilTheVaultCloses) {
  shell::testing::XvfbServer xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << xvfb.error();

  // About 20 MiB over 8 s: H.264 constrained baseline in 4:2:0, the index at the front and a
  // keyframe each second; noise keeps the frames large, so 6 s lies well past the first 8 MiB.
  const fs::path clip = dir_ / "clip-src.mp4";
  int status = 0;
  const std::string made_clip = shell::testing::run_capture(
      "ffmpeg -v error -y -f lavfi -i 'testsrc2=size=640x360:rate=25:duration=8,noise=alls=30:allf=t' -c:v libx264 "
      "-preset ultrafast -profile:v baseline -pix_fmt yuv420p -g 25 -keyint_min 25 -sc_threshold 0 -qp 29 "
      "-movflags +faststart '" + clip.string() + "' 2>&1",
      &status);
  ASSERT_EQ(status, 0) << made_clip;
  std::ifstream in(clip, std::ios::binary);
  const std::string clip_bytes((std::istreambuf_iterator<char>(in)), {});
  // The seek goes to 6 s of 8 s, about three quarters in. At 16 MiB that is near 12 MiB, clear of
  // the 8 MiB the test wants to see passed.
  ASSERT_GT(clip_bytes.size(), 16u << 20);
  ASSERT_LT(clip_bytes.size(), 28u << 20);
  const int64_t movie = add_vault_item("film.mp4", clip_bytes);
  const int64_t subtitle = add_vault_item("film.srt", "1\r\n00:00:00,500 --> 00:00:03,000\r\nHello from the vault\r\n");
  const int64_t subtitle_resource = scalar("SELECT master_resource_id FROM assets WHERE id = " + std::to_string(subtitle));
  open_vault();

  auto players = std::make_shared<e2e_player::PlayerManager>();
  // Registered in the same registry that `after_session_closed` is given below, so that code which
  // holds just the registry can find the players.
  states_->manage(players);
  auto grant = e2e_player::open_window_stream(*players, runtime_, *sessions_, *db_, session_.id, movie);
  ASSERT_TRUE(grant.has_value()) << grant.error();
  EXPECT_EQ(grant->total_bytes, clip_bytes.size());
  EXPECT_EQ(grant->content_type, "video/mp4");
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(grant->url.starts_with(prefix)) << grant->url;
  const size_t path_at = grant->url.find('/', prefix.size());
  RecordingRelay relay(static_cast<uint16_t>(std::stoi(grant->url.substr(prefix.size(), path_at - prefix.size()))));
  // 0 means the relay could not listen, and the page would then fail for a reason that has nothing
  // to do with the stream.
  ASSERT_NE(relay.port(), 0);
  // Same path and query, with just the port changed, so the stream server sees the request it
  // granted while the relay records it.
  const std::string url = prefix + std::to_string(relay.port()) + grant->url.substr(path_at);

  std::mutex seen_mutex;
  std::vector<SeenRequest> seen;
  auto made = web_view_over_the_scheme(
      states_, runtime_, seen_mutex, seen,
      "default-src 'self'; img-src kelmozib-asset:; media-src kelmozib-asset: http://127.0.0.1:*");
  ASSERT_TRUE(made.has_value()) << made.error();

  // Each step waits on the element with a generous deadline and reports how far it got.
  const std::string waits = R"js(
    const until = (v, ok) => new Promise((resolve) => {
      const t0 = performance.now();
      const tick = () => {
        if (ok()) resolve(true);
        else if (v.error || performance.now() - t0 > 120000) resolve(false);
        else setTimeout(tick, 20);
      };
      tick();
    });
  )js";
  // The text track is set to "hidden" because a disabled one does not load its cues. The "seeked"
  // listener is added before `currentTime` changes, so the event cannot be missed. A seek that
  // does not finish within 120 s gives null instead of hanging the script.
  std::string play = waits + R"js(
    const v = document.createElement('video');
    v.muted = true;
    v.preload = 'auto';
    const track = document.createElement('track');
    track.kind = 'subtitles';
    track.srclang = 'en';
    track.src = 'kelmozib-asset://localhost/subtitle/SUBTITLE';
    v.appendChild(track);
    v.src = 'URL';
    document.body.appendChild(v);
    v.textTracks[0].mode = 'hidden';
    const out = {};
    out.metadata = await until(v, () => v.readyState >= 1);
    out.duration = v.duration;
    try { await v.play(); out.play = 'ok'; } catch (e) { out.play = String(e); }
    out.played = await until(v, () => v.currentTime > 0.3);
    v.pause();
    const seeked = new Promise((resolve) => v.addEventListener('seeked', () => resolve(v.currentTime), {once: true}));
    v.currentTime = 6.0;
    out.seeked_at = await Promise.race([seeked, new Promise((resolve) => setTimeout(() => resolve(null), 120000))]);
    out.cues_loaded = await until(v, () => track.readyState >= 2);
    out.track_state = track.readyState;
    const cues = v.textTracks[0].cues;
    out.cues = cues ? Array.from(cues, (c) => [c.startTime, c.endTime, c.text]) : [];
    out.error = v.error ? (v.error.code + ' ' + v.error.message) : null;
    return out;
  )js";
  // Fills in the placeholders; 8 and 3 are the lengths of "SUBTITLE" and "URL".
  play.replace(play.find("SUBTITLE"), 8, std::to_string(subtitle_resource));
  play.replace(play.find("URL"), 3, url);
  // A new element for the same stream after the vault closed (another query, so that no cached
  // answer stands in for the request).
  std::string again = waits + R"js(
    const v = document.createElement('video');
    v.muted = true;
    v.src = 'URL&again=1';
    document.body.appendChild(v);
    const failed = await until(v, () => v.readyState >= 1) === false;
    return {failed, error: v.error ? v.error.code : null, ready: v.readyState};
  )js";
  again.replace(again.find("URL"), 3, url);

  nlohmann::json played;
  nlohmann::json after_close;
  const bool loaded = shell::testing::drive(**made, [&](shell::Shell& s) {
    // The script has four waits of up to 120 s, 480 s together, so 500 s lets it report which step
    // stalled before the call itself gives up.
    auto answer = s.call_page(play, std::chrono::seconds(500));
    if (answer) played = nlohmann::json::parse(*answer);
    else ADD_FAILURE() << answer.error();
    // The store forgets the session first, then `after_session_closed` lets the rest of the state
    // follow. The second script must run after both, as it checks that a fresh element is refused.
    ASSERT_TRUE(sessions_->close_session(session_.id));
    after_session_closed(*states_, session_.id);
    auto refused = s.call_page(again, std::chrono::seconds(200));
    if (refused) after_close = nlohmann::json::parse(*refused);
    else ADD_FAILURE() << refused.error();
  });
  ASSERT_TRUE(loaded) << "the page did not load";

  // A JSON null equals nullptr, which here means that the video element reported no error. The
  // whole result is printed on a failure, as it shows how far playback got.
  EXPECT_EQ(played["error"], nullptr) << played.dump();
  EXPECT_EQ(played["metadata"], true) << played.dump();
  EXPECT_NEAR(played.value("duration", 0.0), 8.0, 0.2) << played.dump();
  EXPECT_EQ(played["play"], "ok") << played.dump();
  EXPECT_EQ(played["played"], true) << played.dump();
  // Null when the seek timed out; ASSERT, because `get<double>` on the next line would throw on
  // it.
  ASSERT_TRUE(played["seeked_at"].is_number()) << played.dump();
  EXPECT_NEAR(played["seeked_at"].get<double>(), 6.0, 0.3) << played.dump();
  // The script waits for a track state of 2 or more, which a failed load (3) also reaches. The
  // comparison of the cues is what proves that the subtitle was decrypted and converted:
  // 00:00:00,500 to 00:00:03,000 arrives as 0.5 and 3.0.
  EXPECT_EQ(played["cues_loaded"], true) << played.dump();
  EXPECT_EQ(played["cues"], nlohmann::json::parse(R"([[0.5, 3.0, "Hello from the vault"]])")) << played.dump();

  // The player went on by byte ranges and fetched from past the first 8 MiB; the element made
  // after the close was refused (the first element may still have been buffering then: its
  // requests around the close may go either way).
  uint64_t furthest = 0;
  size_t refused = 0;
  for (const auto& r : relay.seen()) {
    if (r.request_line.find("again=1") != std::string::npos) {
      EXPECT_TRUE(r.status_line.starts_with("HTTP/1.1 401")) << r.status_line;
      // Counts the requests of the element made after the close, so that the check for 401 cannot
      // pass merely because no such request came.
      ++refused;
    } else if (r.status_line.starts_with("HTTP/1.1 20") && r.range && r.range->starts_with("bytes=")) {
      // "HTTP/1.1 20" admits both 200 and 206. Skipping the 6 characters of "bytes=", `stoull`
      // reads up to the dash, so "bytes=12582912-" counts as 12582912. What is kept is the highest
      // start offset that was granted.
      furthest = std::max<uint64_t>(furthest, std::stoull(r.range->substr(6)));
    }
  }
  EXPECT_GT(furthest, 8u << 20);
  // At least one and not exactly one, since the player may try again after a refusal.
  EXPECT_GE(refused, 1u);
  EXPECT_EQ(after_close["failed"], true) << after_close.dump();
  EXPECT_NE(after_close["error"], nullptr) << after_close.dump();
}

}  // namespace
}  // namespace kz::e2e
