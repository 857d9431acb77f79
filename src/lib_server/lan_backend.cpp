/*
 * Answers a phone's requests against the open library: browsing, thumbnails, stream grants, stream
 * bodies, vault unlock and revocation. A request for one item passes through lookup_remote_media,
 * which decides whether the item is visible to the given session, before any file is opened.
 * Streaming takes two steps: grant_stream hands out an id and a token, and serve_stream later
 * checks the token and opens the file afresh. Plain files are tracked in plain_ with tokens from
 * tokens_, while vault files belong to the player manager and only their owning device is noted in
 * remote_. Both maps are shared between requests under mutex_. Services are fetched from the
 * registry at each use, so one that is absent becomes an error or an empty answer.
 */
#include "lib_server/lan_backend.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"
#include "app_state/shared_codes.hpp"
#include "app-support/runtime.hpp"
#include "e2e-core/config.hpp"
#include "e2e-core/media_reader.hpp"
#include "e2e-core/session.hpp"
#include "e2e-vault-multi/keyring.hpp"
#include "e2e-vault-multi/workspace.hpp"
#include "e2e/sealed_covers.hpp"
#include "e2e_player/player_manager.hpp"
#include "e2e_player/player_open.hpp"
#include "e2e_player/player_streams.hpp"
#include "e2e_player/player_tokens.hpp"
#include "fs-support/file.hpp"
#include "media_lib/browse_scope.hpp"
#include "media_lib/database.hpp"
#include "media_lib/folder/folder_listing.hpp"
#include "fs-support/beneath.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "media_lib/media/media_query_service.hpp"
#include "media_lib/media/media_repository.hpp"
#include "monitoring/journal.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::lib_server {

namespace fs = std::filesystem;

namespace {
constexpr const char* kLogTarget = "lan_access";
// Bytes read and written per step of a plain file stream.
constexpr uint64_t kPlainStreamStep = uint64_t{256} << 10;

// Folds only A to Z, independent of the locale, and leaves other bytes, UTF-8 sequences included,
// as they are.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}
}  // namespace

// The extension wins over the stored code, which is used only when the extension is absent or not
// in the table. For example "clip.MOV" gives ".MOV", then ".mov", and matches "mov" as
// video/quicktime, whatever mime_code says; "clip.xyz" falls through to the code.
std::string media_mime_for_path(std::string_view path, std::optional<int64_t> mime_code) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"mp4", "video/mp4"},        {"m4v", "video/mp4"},         {"mov", "video/quicktime"}, {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},      {"avi", "video/x-msvideo"},   {"m4a", "audio/mp4"},       {"mp3", "audio/mpeg"},
      {"aac", "audio/aac"},        {"wav", "audio/wav"},         {"aif", "audio/aiff"},      {"aiff", "audio/aiff"},
      {"flac", "audio/flac"},      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},     {"png", "image/png"},
      {"gif", "image/gif"},        {"heic", "image/heic"},       {"heif", "image/heif"},     {"webp", "image/webp"},
      {"bmp", "image/bmp"},        {"tif", "image/tiff"},        {"tiff", "image/tiff"},     {"pdf", "application/pdf"},
      {"srt", "application/x-subrip"}, {"vtt", "text/vtt"}};
  const std::string ext = ascii_lower(fs::path(std::string(path)).extension().string());
  // extension() keeps its dot, so this skips a name ending in a bare dot and keeps substr(1) from
  // throwing on an empty extension.
  if (ext.size() > 1) {
    for (const auto& [e, mime] : kTable) {
      if (ext.substr(1) == e) return std::string(mime);
    }
  }
  return std::string(commands::mime_type_for_code(mime_code));
}

// Used for plain covers only. Unknown extensions share the JPEG answer with .jpg, so a new cover
// format needs its own line here or it is announced as JPEG.
std::string_view image_mime_for_path(std::string_view path) {
  const std::string ext = ascii_lower(fs::path(std::string(path)).extension().string());
  if (ext == ".gif") return "image/gif";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  if (ext == ".bmp") return "image/bmp";
  return "image/jpeg";
}

// A null type and a code outside 1 to 4 both become "unknown". Code 1 is also tested directly in
// list_remote_media and remote_thumbnail, where a plain image can stand in for its own cover.
std::string_view media_kind_name(std::optional<int64_t> file_type) {
  if (!file_type) return "unknown";
  switch (*file_type) {
    case 1: return "image";
    case 2: return "video";
    case 3: return "document";
    case 4: return "audio";
    default: return "unknown";
  }
}

namespace {

struct RemoteMediaRow {
  // Empty when the item has no copy; location_id is then null and file_exists false.
  std::string path;
  std::optional<int64_t> location_id;  // the copy served
  bool is_encrypted = false;
  bool file_exists = false;
  bool is_hidden = false;
  bool is_deleted = false;
  // Sixteen zero bytes mean public media; anything else has to equal the tag derived from the
  // session's vault key.
  std::vector<uint8_t> scope_tag;
  std::optional<int64_t> file_type;
  std::optional<int64_t> mime_type;
  std::optional<std::string> thumbs;
};

struct PlainStreamEntry {
  // The copy is remembered by id, not by an open file, because serve_stream opens it again at each
  // request.
  int64_t location_id = 0;
  std::string path;
  std::string content_type;
  // The session id the grant depends on, or the word "public" when it was made without a session.
  // close_remote_session matches on it.
  std::string bound_session;
  std::string device_id;
  // Milliseconds on clock_'s scale; grant_stream uses it to drop old entries.
  uint64_t expires_at = 0;
};

// The response body of a decrypting stream.
class BodySink final : public e2e_core::ByteSink {
 public:
  // Keeps a reference, so the sink must not outlive the response stream; serve_remote_stream uses
  // both within one call.
  explicit BodySink(http_mini::ByteStream& out) : out_(out) {}
  e2e_core::Result<void> write(std::span<const uint8_t> bytes) override {
    // The bytes are viewed, not copied, and a failed write goes back to the decrypting caller as
    // an error.
    auto r = out_.write_all(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  http_mini::ByteStream& out_;
};

// The rest of an open file from its start; the error's words in `error`.
std::string read_all(const fs_support::File& file, std::string& error) {
  // An empty result is ambiguous: an empty file returns it with `error` untouched, a failed read
  // returns it with `error` set. Callers therefore start with an empty `error` and test that, not
  // the bytes. Bytes gathered before a failure are discarded.
  std::string out;
  char buffer[64 * 1024];
  for (off_t at = 0;;) {
    // pread takes its own offset, so the read starts at byte 0 wherever the descriptor's position
    // is, and leaves that position alone.
    const ssize_t n = ::pread(file.fd(), buffer, sizeof buffer, at);
    // An interrupted call moved no bytes, so the same offset is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = fs_support::last_os_error().message();
      return {};
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

// What a copy that does not open is said to be on this road: missing, whatever the reason (the
// log and the journal keep the reason).
std::string missing_text() { return std::make_error_code(std::errc::no_such_file_or_directory).message(); }

// Holds the grants made to phones and the means to end them by session or by device. For a plain
// stream this class owns everything: the entry in plain_ and the token in tokens_, which have to
// be dropped together. For a vault stream the player manager owns the stream and its token, and
// remote_ merely records which device asked, so ending one means telling the manager. The mutex
// covers the two maps, not the streaming itself.
class AppLanLibraryBackend final : public LanLibraryBackend {
 public:
  AppLanLibraryBackend(std::weak_ptr<app::StateRegistry> states, std::shared_ptr<app_support::Runtime> runtime,
                       e2e_player::PlayerTokenRegistryPtr tokens, LanBackendClock clock)
      : registry_(std::move(states)), runtime_(std::move(runtime)), tokens_(std::move(tokens)), clock_(std::move(clock)) {}

  std::vector<RemoteSessionInfo> list_remote_sessions() override {
    std::vector<RemoteSessionInfo> out;
    auto sessions = states()->get<e2e_core::SessionStore>();
    if (!sessions) return out;
    // The vault id fills the first two fields alike. A missing session store gives an empty list,
    // the same answer as no live sessions.
    for (auto& s : sessions->list_live_sessions()) out.push_back({s.vault_id, s.vault_id, s.id, s.expires_at_ms});
    return out;
  }

  std::expected<std::vector<RemoteFolder>, std::string> list_remote_folders(
      const std::optional<std::string>& session_id) override {
    // Checked before anything is read, so a dead session id is an error and not a quiet fall back
    // to the public listing. Without an id the check passes and browsing is public.
    if (auto s = resolve_browse_session(session_id); !s) return std::unexpected(s.error());
    auto db = states()->get<media_lib::Database>();
    auto library = states()->get<media_lib::ActiveLibrary>();
    if (!db || !library) return std::unexpected(std::string("the library is not open"));
    const std::string library_id = library->get();
    // Counts follow what the phone may see: public media, plus the session's vault.
    media_lib::VaultFilter scope = media_lib::VaultFilter::public_only();
    if (session_id) {
      // When no tag can be derived the scope stays public only, so a failure here narrows what is
      // listed and never widens it.
      if (auto tag = session_scope_tag(*session_id)) scope = media_lib::VaultFilter::public_and_vault(*tag);
    }
    auto rows = db->with_connection([&](sqlite::Connection& conn) {
      return media_lib::list_folders(conn, library_id, false, false, false, scope);
    });
    if (!rows) return std::unexpected(rows.error().message);
    std::vector<RemoteFolder> out;
    for (const auto& f : *rows) {
      // Ids travel as decimal text, and parent_id stays empty for a folder that has no parent.
      RemoteFolder folder{std::to_string(f.row.id), f.row.name, std::nullopt, f.row.item_count};
      if (f.row.parent_id) folder.parent_id = std::to_string(*f.row.parent_id);
      out.push_back(std::move(folder));
    }
    return out;
  }

  std::expected<std::vector<RemoteMediaItem>, std::string> list_remote_media(const std::optional<std::string>& session_id,
                                                                             std::optional<int64_t> folder_id,
                                                                             std::optional<int32_t> offset) override {
    if (auto s = resolve_browse_session(session_id); !s) return std::unexpected(s.error());
    auto db = states()->get<media_lib::Database>();
    auto library = states()->get<media_lib::ActiveLibrary>();
    if (!db || !library) return std::unexpected(std::string("the library is not open"));
    media_lib::MediaQueryInputs inputs;
    inputs.library_id = library->get();
    inputs.container_id = folder_id;
    // Vault media of the session's scope count; hidden ones are left out below.
    inputs.show_protected_items = true;
    inputs.vault = media_lib::VaultFilter::public_only();
    if (session_id) {
      // As with folders, a session without a usable tag sees public media only.
      if (auto tag = session_scope_tag(*session_id)) inputs.vault = media_lib::VaultFilter::public_and_vault(*tag);
    }
    // Newest imports come first, in steps of 200 rows; a missing offset means 0, and an offset of
    // 200 asks for the rows after the first step.
    auto rows = media_lib::build_media_list_query(*db, inputs, std::nullopt, media_lib::SortField::Imported,
                                                  media_lib::SortDirection::Desc, offset.value_or(0), 200);
    if (!rows) return std::unexpected(rows.error().message);
    std::vector<RemoteMediaItem> out;
    for (const auto& m : *rows) {
      // Dropped after the query, so the offset counts rows, not items sent: if 3 of 200 rows are
      // hidden, the phone gets 197 items and the next step still starts 200 rows further on.
      if (m.is_hidden) continue;
      RemoteMediaItem item;
      item.id = std::to_string(m.id);
      item.name = m.name;
      item.kind = std::string(media_kind_name(m.file_type));
      item.duration_seconds = m.duration;
      // Clamped before the cast, since a stored -1 would otherwise turn into 18446744073709551615.
      item.size_bytes = static_cast<uint64_t>(std::max<int64_t>(0, m.size));
      const bool has_thumb = m.thumbs && !m.thumbs->empty();
      // Offers a thumbnail address only where remote_thumbnail has something to read: a stored
      // cover, or a present, unencrypted image that serves as its own. The two conditions need to
      // change together, or phones are sent to addresses that answer with an error.
      if (has_thumb || (m.file_type == 1 && !m.is_encrypted && m.file_exists)) item.thumb_path = "/media/" + item.id + "/thumb";
      out.push_back(std::move(item));
    }
    return out;
  }

  // Tries the stored cover first, sealed or plain, and turns to the image file only when no cover
  // is recorded. A recorded cover that cannot be read ends in an error; it does not fall through
  // to the image.
  std::expected<RemoteThumbnail, std::string> remote_thumbnail(int64_t media_id,
                                                              const std::optional<std::string>& session_id) override {
    auto found = lookup_remote_media(media_id, session_id);
    if (!found) return std::unexpected(found.error());
    auto& [session, row] = *found;
    auto paths = states()->get<app::AppPaths>();
    if (!paths) return std::unexpected(std::string("no thumbnail for media"));
    if (row.thumbs && !row.thumbs->empty()) {
      if (commands::strip_sealed_prefix(*row.thumbs)) {
        // The lookup admits public media without a session, so a sealed cover can be reached with
        // none; this test protects the dereference below.
        if (!session) return std::unexpected(std::string(kUnlockOnDeviceMessage));
        auto bytes = e2e::read_sealed_thumbnail(*session, paths->thumbnails_dir, *row.thumbs);
        if (!bytes) return std::unexpected(sealed_cover_failure(media_id, paths->thumbnails_dir, *row.thumbs, bytes.error()));
        RemoteThumbnail thumb;
        // The type is read from the decrypted bytes, unlike a plain cover's, which comes from its
        // name.
        thumb.content_type = std::string(e2e::sniff_image_mime(*bytes));
        thumb.bytes.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        return thumb;
      }
      auto file = video_frame_path(paths->thumbnails_dir, *row.thumbs);
      if (!file) return std::unexpected("read thumbnail: " + file.error());
      // The cover lies beneath the thumbnail folder, reached through no link.
      auto opened = fs_support::open_own_file(paths->thumbnails_dir, *file);
      // A refusal that carries no system error code is reported as a missing file.
      if (!opened) return std::unexpected("read thumbnail: " + (opened.error().code ? opened.error().code.message() : missing_text()));
      std::string error;
      std::string bytes = read_all(*opened, error);
      if (!error.empty()) return std::unexpected("read thumbnail: " + error);
      return RemoteThumbnail{std::string(image_mime_for_path(*row.thumbs)), std::move(bytes)};
    }
    // The whole image is read into memory and sent unscaled. An encrypted image without a cover
    // never gets here, so its sealed bytes are not sent as a picture.
    if (row.file_type == 1 && !row.is_encrypted && row.file_exists && row.location_id) {
      auto db = states()->get<media_lib::Database>();
      if (!db) return std::unexpected(std::string("no thumbnail for media"));
      auto opened = media_lib::open_item_file(*db, *row.location_id);
      if (!opened) return std::unexpected("read image: " + missing_text());
      std::string error;
      std::string bytes = read_all(opened->file, error);
      if (!error.empty()) return std::unexpected("read image: " + error);
      return RemoteThumbnail{media_mime_for_path(row.path, row.mime_type), std::move(bytes)};
    }
    return std::unexpected(std::string("no thumbnail for media"));
  }

  // Produces the id and token that serve_stream will ask for. Encrypted media are handed to the
  // player manager, which makes its own id, token and expiry; plain media get theirs here. Either
  // way the lookup has already refused items outside the session's reach.
  std::expected<StreamGrant, std::string> grant_stream(const std::optional<std::string>& session_id, int64_t media_id,
                                                       std::string_view device_id) override {
    auto found = lookup_remote_media(media_id, session_id);
    if (!found) return std::unexpected(found.error());
    auto& [session, row] = *found;
    if (row.is_encrypted) {
      if (!session) return std::unexpected(std::string(kUnlockOnDeviceMessage));
      // Vault media reach a phone through the player manager's remote streams, decrypted as the
      // phone reads them.
      auto held = states();
      auto players = held->get<e2e_player::PlayerManager>();
      auto sessions = held->get<e2e_core::SessionStore>();
      auto db = held->get<media_lib::Database>();
      if (!players || !sessions || !db || !runtime_) return std::unexpected(std::string("player manager is not set up"));
      auto remote = e2e_player::open_remote_stream(*players, *runtime_, *sessions, *db, session->id, media_id);
      if (!remote) return std::unexpected(remote.error());
      {
        // Kept so that revoking the device ends its vault streams too; streams the manager has
        // already closed are forgotten here.
        std::lock_guard lock(mutex_);
        std::erase_if(remote_, [&](const auto& e) { return !players->get(e.first); });
        remote_[remote->stream_id] = std::string(device_id);
      }
      return StreamGrant{remote->stream_path, remote->token, remote->content_type, remote->total_bytes,
                         remote->expires_at_ms};
    }
    // A missing copy, a missing database and a copy that will not open all give the same message,
    // so the phone learns only that the file is not here.
    if (!row.file_exists || !row.location_id) return std::unexpected(std::string(kNotOnThisMachineMessage));
    const std::string content_type = media_mime_for_path(row.path, row.mime_type);
    // Through the one road to an item's file: a copy that does not open there is not here.
    auto db = states()->get<media_lib::Database>();
    if (!db) return std::unexpected(std::string(kNotOnThisMachineMessage));
    auto opened = media_lib::open_item_file(*db, *row.location_id);
    if (!opened) return std::unexpected(std::string(kNotOnThisMachineMessage));
    const uint64_t total = opened->size;
    const std::string stream_id = util::new_uuid();
    const std::string bound = session ? session->id : std::string("public");
    const uint64_t now = clock_();
    uint64_t expires = now + kPlainGrantLifetimeMs;
    // A grant never outlives its session: with five minutes left on the session, the stream gets
    // at most five minutes, even if the plain lifetime is longer.
    if (session) expires = std::min(expires, session->expires_at_ms);
    // Issued before the entry is stored, so a failure leaves nothing behind in plain_.
    auto token = e2e_player::issue_player_token(*tokens_, stream_id, bound, expires);
    if (!token) return std::unexpected(token.error());
    {
      std::lock_guard lock(mutex_);
      // There is no timer; expired entries are swept whenever a new plain grant is made. One that
      // expires exactly at `now` is already dropped.
      std::erase_if(plain_, [&](const auto& e) { return e.second.expires_at <= now; });
      plain_[stream_id] = PlainStreamEntry{*row.location_id, row.path, content_type, bound, std::string(device_id), expires};
    }
    return StreamGrant{"/stream/" + stream_id, *token, content_type, total, expires};
  }

  // An id found in plain_ is served here, any other is tried as a vault stream. Every outcome
  // other than Served is returned before answer_as_file is called, so nothing has been written to
  // `out` by then and the caller can still send an error reply.
  ServeOutcome serve_stream(std::string_view stream_id, std::string_view token, std::string_view method,
                            const std::optional<std::string>& range, http_mini::ByteStream& out) override {
    std::optional<PlainStreamEntry> entry;
    {
      std::lock_guard lock(mutex_);
      // The entry is copied so that the lock is released before the body is sent, which can take
      // as long as the phone keeps reading.
      if (auto it = plain_.find(std::string(stream_id)); it != plain_.end()) entry = it->second;
    }
    if (!entry) return serve_remote_stream(stream_id, token, method, range, out);
    // The token is checked at every request and before the file is touched; knowing a stream id is
    // not enough.
    if (!e2e_player::verify_player_token(*tokens_, stream_id, token)) return ServeOutcome::Unauthorized;
    // Opened again at every request through the one road to an item's file: a copy replaced by
    // a link, a folder that became a link or a mount since the grant is not served.
    auto db = states()->get<media_lib::Database>();
    if (!db) return ServeOutcome::NotFound;
    auto opened = media_lib::open_item_file(*db, entry->location_id);
    if (!opened) return ServeOutcome::NotFound;
    // The descriptor belongs to `opened`, which stays in scope until the body is finished.
    const int fd = opened->file.fd();
    // The size comes from this opening, not from the grant, so the head and the range limits match
    // the file as it is now.
    answer_as_file(out, method, range, entry->content_type, opened->size, [&](uint64_t start, uint64_t length) {
      // Large steps: each write becomes full TLS records in few calls, not one small record each.
      std::vector<char> buffer(std::min<uint64_t>(length, kPlainStreamStep));
      // The buffer holds the requested length or 256 KiB, whichever is less. A range of 1,000,000
      // bytes takes three full reads of 262,144 and a last one of 213,568; a zero length gives an
      // empty buffer and skips the loop.
      uint64_t at = start;
      while (length > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
        const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended before the promised length. The head is already out, so all
        // that is left is to stop the body.
        if (got <= 0) return;
        if (!out.write_all(std::string_view(buffer.data(), static_cast<size_t>(got)))) return;
        // Advances by what was read, not by what was asked for, so a short read leaves no gap.
        at += static_cast<uint64_t>(got);
        length -= static_cast<uint64_t>(got);
      }
    });
    return ServeOutcome::Served;
  }

  // Works from the outside in: tokens are revoked first so new requests fail, then the plain
  // entries and players go, and the session they depend on is closed last. An unknown id simply
  // matches nothing in plain_.
  void close_remote_session(const std::string& session_id) override {
    e2e_player::revoke_player_tokens_for_session(*tokens_, session_id);
    {
      std::lock_guard lock(mutex_);
      std::erase_if(plain_, [&](const auto& e) { return e.second.bound_session == session_id; });
    }
    // The session's remote streams (and players) end with it.
    if (auto players = states()->get<e2e_player::PlayerManager>()) e2e_player::close_players_for_session(*players, session_id);
    auto sessions = states()->get<e2e_core::SessionStore>();
    auto ephemeral = states()->get<e2e_vault::EphemeralStore>();
    // With both stores present the workspace is closed as a whole; without the ephemeral store
    // only the session can be closed.
    if (sessions && ephemeral) {
      e2e_vault::close_workspace(*sessions, *ephemeral, session_id);
    } else if (sessions) {
      sessions->close_session(session_id);
    }
  }

  // Opens a session for the vault that the password matches. Missing services, a missing keyring
  // file and a password that matches no vault share one message, while a keyring that cannot be
  // read keeps its own error text.
  std::expected<RemoteUnlockResponse, std::string> unlock_remote_vault(std::string_view password) override {
    auto paths = states()->get<app::AppPaths>();
    auto sessions = states()->get<e2e_core::SessionStore>();
    if (!paths || !sessions) return std::unexpected(std::string(kNoVaultOpensMessage));
    // Only a vault the password opens: a phone never creates one, and no keyring is made.
    std::error_code ec;
    if (!fs::exists(paths->keyring_file, ec)) return std::unexpected(std::string(kNoVaultOpensMessage));
    auto keyring = e2e_vault::read_keyring_file(paths->keyring_file);
    if (!keyring) return std::unexpected(keyring.error());
    auto unlock = e2e_vault::unlock_workspace(*keyring, password);
    if (!unlock) return std::unexpected(unlock.error());
    // Unlocking can also come back with a fresh vault for an unmatched password. Returning here,
    // before open_session, keeps that from becoming a session.
    if (unlock->is_new) return std::unexpected(std::string(kNoVaultOpensMessage));  // key material wiped with it
    const uint64_t lifetime = e2e_core::core_config().session_ttl_secs;
    // The key is moved into the session store, so `unlock` must not be used for it afterwards; the
    // reply reads the vault id from the session.
    auto session = sessions->open_session(unlock->vault_id, unlock->protocol_version, lifetime, std::move(unlock->vault_key));
    if (!session) return std::unexpected(session.error());
    // The lifetime is in seconds and the reply in milliseconds: 3600 seconds add 3,600,000.
    return RemoteUnlockResponse{session->vault_id, session->id, util::now_ms_checked() + lifetime * 1000};
  }

  void audit_remote_unlock(std::string_view device_id, std::string_view vault_id, bool denied) override {
    // Refused and successful attempts are both recorded, told apart by the status, and each record
    // gets a new id. The device id goes into the message text.
    auto event = monitoring::journal_event_new(
        "remote_unlock", denied ? monitoring::JournalStatus::custom("denied_scope") : monitoring::JournalStatus::success(),
        util::new_uuid_simple());
    monitoring::record_journal_event(
        std::move(event).with_vault_id(std::string(vault_id)).with_message("device_id=" + std::string(device_id)));
  }

  // Empty both when the session is unknown and when there is no session store, so a caller cannot
  // tell the two apart.
  std::optional<std::string> session_vault_id(const std::string& session_id) override {
    auto sessions = states()->get<e2e_core::SessionStore>();
    if (!sessions) return std::nullopt;
    auto s = sessions->get_session(session_id);
    if (!s) return std::nullopt;
    return s->vault_id;
  }

  // Ends a device's streams in two stages. Plain grants are removed on the spot; vault stream ids
  // are only collected under the lock and closed after its release, so mutex_ is not held while
  // the player manager shuts them down.
  void revoke_device_grants(std::string_view device_id) override {
    std::vector<std::string> remote;
    {
      std::lock_guard lock(mutex_);
      for (auto it = plain_.begin(); it != plain_.end();) {
        if (it->second.device_id == device_id) {
          // Comes before the erase because the key is read from the iterator, which the erase
          // invalidates.
          e2e_player::revoke_player_tokens_for_stream(*tokens_, it->first);
          // erase returns the following element, so the loop must not advance again on this
          // branch.
          it = plain_.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = remote_.begin(); it != remote_.end();) {
        if (it->second == device_id) {
          remote.push_back(it->first);
          it = remote_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (remote.empty()) return;
    if (auto players = states()->get<e2e_player::PlayerManager>()) {
      for (const auto& id : remote) e2e_player::close_player_instance(*players, id, /*kill=*/false);
    }
  }

 private:
  using Session = std::optional<e2e_core::VaultSession>;

  // A vault stream the player manager holds for a phone: its own token, decrypted range by range.
  ServeOutcome serve_remote_stream(std::string_view stream_id, std::string_view token, std::string_view method,
                                   const std::optional<std::string>& range, http_mini::ByteStream& out) {
    // Up to the check of the instance, every failure is Unauthorized: no manager, a wrong token,
    // an unknown id or a player that is not remote. NotFound appears only once the token has been
    // accepted, so it says something about the file only to its holder.
    auto players = states()->get<e2e_player::PlayerManager>();
    if (!players) return ServeOutcome::Unauthorized;
    if (!e2e_player::authorize_player_stream(*players, stream_id, token)) return ServeOutcome::Unauthorized;
    auto instance = e2e_player::get_player_instance(*players, std::string(stream_id));
    // Looked up separately from the authorization, so the instance may be gone by now and has to
    // be tested again.
    if (!instance || !instance->remote()) return ServeOutcome::Unauthorized;
    auto reader = e2e_player::stream_source_of(*instance);
    if (!reader) return ServeOutcome::NotFound;
    // Opened and judged as it is now, at every request, before the head goes out: the stream's
    // header and sizes were read when it was granted, and the file may have changed since. A file
    // gone from the vault folder is a 404, not a cut body; so is one cut short, one whose header
    // claims more than it holds, and one whose header is no longer the one read at the grant
    // (rewritten, or another file put in its place): no head announces a size it cannot deliver.
    auto file = e2e_core::FileSource::open(reader->path, 64 * 1024);
    if (!file) return ServeOutcome::NotFound;
    // The same open file is checked here and decrypted below. Opening it a second time would let a
    // different file take its place between the two steps.
    auto intact = e2e_core::holds_claimed_payload(*reader, *file);
    if (!intact || !*intact) return ServeOutcome::NotFound;
    // The type comes from the code in the encrypted file's header, since the lookup by extension
    // is used for plain files only.
    const std::string content_type(commands::mime_type_for_code(
        reader->header.original_format_code ? std::optional<int64_t>(*reader->header.original_format_code)
                                            : std::nullopt));
    BodySink sink(out);
    // Ranges are counted in decrypted bytes, so the plaintext size sets the limits, not the larger
    // size on disk.
    answer_as_file(out, method, range, content_type, reader->plaintext_size(), [&](uint64_t start, uint64_t length) {
      // A phone that hangs up or a damaged chunk ends the body; the head is already out.
      (void)e2e_core::decrypt_range_to_lan_response(*reader, *file, start, length, sink);
    });
    return ServeOutcome::Served;
  }

  static std::expected<fs::path, std::string> video_frame_path(const fs::path& dir, std::string_view rel);

  // What the phone is told when the sealed cover at `rel` cannot be read: a sentence when the
  // cover's file is missing or cannot be opened as a cover of the vault (cut short, altered,
  // not an encrypted file), the reason logged; a path that does not resolve keeps its own text.
  static std::string sealed_cover_failure(int64_t media_id, const fs::path& dir, std::string_view rel,
                                          const std::string& error) {
    auto file = video_frame_path(dir, rel);
    // Without a resolved path there is no file to ask about, so the original error is passed on
    // and nothing is logged.
    if (!file) return error;
    KZ_WARN(kLogTarget, "[lan_access] sealed cover of media {} not served: {}", media_id, error);
    std::error_code ec;
    // Asked after the failure, only to choose the sentence. The error_code form does not throw,
    // and a status that cannot be determined counts as damaged, not as missing.
    if (fs::status(*file, ec).type() == fs::file_type::not_found) return std::string(kCoverMissingMessage);
    return std::string(kCoverDamagedMessage);
  }

  // Has three results: no id succeeds with an empty session, which means public browsing; a live
  // id succeeds with the session; a blank, unknown or expired id fails. Callers must test the
  // expected first and the optional inside it before using the session.
  std::expected<Session, std::string> resolve_browse_session(const std::optional<std::string>& session_id) {
    if (!session_id) return Session{};
    if (util::trim(*session_id).empty()) return std::unexpected(std::string("session_id is empty"));
    auto sessions = states()->get<e2e_core::SessionStore>();
    auto s = sessions ? sessions->get_session(*session_id) : std::nullopt;
    if (!s) return std::unexpected(std::string("session not found or expired"));
    return Session(std::move(*s));
  }

  // Derives the tag that marks a vault's media from the session's key. Each failure gives an empty
  // result, which the listings treat as public only.
  std::optional<media_lib::ScopeTag> session_scope_tag(const std::string& session_id) {
    const std::string id(util::trim(session_id));
    if (id.empty()) return std::nullopt;
    auto sessions = states()->get<e2e_core::SessionStore>();
    auto s = sessions ? sessions->get_session(id) : std::nullopt;
    // A key shorter than 32 bytes is refused before the derivation.
    if (!s || s->vault_key.size() < 32) return std::nullopt;
    auto tag = e2e_core::scope_tag_for_key(s->vault_key.span());
    media_lib::ScopeTag out{};
    // The output has a fixed size, so the lengths must agree before the copy; a longer tag would
    // run past its end.
    if (tag.size() != out.size()) return std::nullopt;
    std::copy(tag.begin(), tag.end(), out.begin());
    return out;
  }

  // The single gate for thumbnails and stream grants. It loads the row, then applies the
  // visibility rules, and returns the session with it so callers need not resolve it again. Items
  // that do not exist, are hidden or trashed, or belong to another vault all give "media not
  // found", so a phone cannot learn that such an item exists.
  std::expected<std::pair<Session, RemoteMediaRow>, std::string> lookup_remote_media(
      int64_t media_id, const std::optional<std::string>& session_id) {
    auto session = resolve_browse_session(session_id);
    if (!session) return std::unexpected(session.error());
    auto db = states()->get<media_lib::Database>();
    if (!db) return std::unexpected(std::string("failed to load media record: the library is not open"));
    // The columns are read by position below, so their order must stay in step with indexes 0 to
    // 9. An item without a copy still yields a row: the CASE makes its path empty and the test on
    // l.id makes file_exists 0 instead of NULL. COALESCE prefers r's values and falls back to c's.
    const std::string sql =
        "SELECT CASE WHEN l.id IS NULL THEN '' ELSE " + std::string(media_lib::PATH_EXPR) +
        " END AS path, (l.crypto_scheme IS NOT NULL) AS is_encrypted, (l.id IS NOT NULL AND " +
        std::string(media_lib::FILE_HERE_EXPR) + ") AS file_exists, (a.visibility = 'hidden') AS is_hidden, (a.trashed_at_ms IS NOT NULL) AS "
        "is_deleted, a.scope_tag AS scope_tag, COALESCE(r.file_type, c.file_type) AS file_type, COALESCE(r.mime_type, "
        "c.mime_type) AS mime_type, COALESCE(r.thumb_rel, c.thumb_rel) AS thumbs, l.id AS location_id " +
        media_lib::asset_source_from_sql() + " WHERE a.id = ? AND a.deleted_hlc IS NULL";
    auto loaded = db->with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::optional<RemoteMediaRow>> {
      auto stmt = conn.prepare(sql);
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = stmt->bind(1, media_id); !b) return std::unexpected(b.error());
      auto has = stmt->step();
      if (!has) return std::unexpected(has.error());
      // No matching row is a successful query with an empty optional, which keeps "not found"
      // apart from a database error.
      if (!*has) return std::optional<RemoteMediaRow>();
      RemoteMediaRow row;
      row.path = stmt->column_optional_text(0).value_or("");
      row.is_encrypted = stmt->column_int(1) != 0;
      row.file_exists = stmt->column_int(2) != 0;
      row.is_hidden = stmt->column_int(3) != 0;
      row.is_deleted = stmt->column_int(4) != 0;
      auto tag = stmt->column_blob(5);
      row.scope_tag.assign(tag.begin(), tag.end());
      row.file_type = stmt->column_optional_int(6);
      row.mime_type = stmt->column_optional_int(7);
      row.thumbs = stmt->column_optional_text(8);
      row.location_id = stmt->column_optional_int(9);
      return std::optional<RemoteMediaRow>(std::move(row));
    });
    if (!loaded) return std::unexpected("failed to load media record: " + loaded.error().message);
    if (!*loaded) return std::unexpected(std::string("media not found"));
    RemoteMediaRow row = std::move(**loaded);
    if (row.is_hidden || row.is_deleted) return std::unexpected(std::string("media not found"));
    // The length matters too: all_of is true for an empty range, so without the size test an item
    // with no tag would count as public.
    const bool is_public =
        row.scope_tag.size() == 16 && std::all_of(row.scope_tag.begin(), row.scope_tag.end(), [](uint8_t b) { return b == 0; });
    if (!is_public) {
      // The session test comes first because the key is read through it. Media that are not public
      // are refused when there is no session or its derived tag differs.
      if (!*session || row.scope_tag != e2e_core::scope_tag_for_key((*session)->vault_key.span())) {
        return std::unexpected(std::string("media not found"));
      }
    }
    return std::make_pair(std::move(*session), std::move(row));
  }

  // The registry holds this backend (through the server), so the backend holds it weakly.
  struct Held {
    // Owns the registry while a call is using it: in `states()->get` the temporary lasts to the
    // end of the full expression, and grant_stream names it to keep it through several lookups.
    std::shared_ptr<app::StateRegistry> registry;
    // Once the registry is gone, calls land on an empty one, so lookups find nothing and callers
    // take their usual path for a missing service instead of following a null pointer.
    app::StateRegistry* operator->() const { return registry ? registry.get() : &empty(); }
    static app::StateRegistry& empty() {
      static app::StateRegistry none;
      return none;
    }
  };
  Held states() const { return Held{registry_.lock()}; }

  std::weak_ptr<app::StateRegistry> registry_;
  std::shared_ptr<app_support::Runtime> runtime_;
  e2e_player::PlayerTokenRegistryPtr tokens_;
  LanBackendClock clock_;
  std::mutex mutex_;
  std::map<std::string, PlainStreamEntry> plain_;  // guarded by mutex_
  std::map<std::string, std::string> remote_;      // vault stream id -> device id; guarded by mutex_
};

}  // namespace

// The shared path rule for plain covers and for sealed_cover_failure, so both judge a stored cover
// name in the same way.
std::expected<fs::path, std::string> AppLanLibraryBackend::video_frame_path(const fs::path& dir, std::string_view rel) {
  return e2e::resolve_thumbnail_path(dir, rel);
}

// Builds the backend with its own token registry and fails if that registry cannot be made. Both
// run on the same clock, so a token's expiry and the matching entry in plain_ are measured on one
// scale.
std::expected<std::shared_ptr<LanLibraryBackend>, std::string> make_app_lan_backend(
    std::weak_ptr<app::StateRegistry> states, std::shared_ptr<app_support::Runtime> runtime, LanBackendClock clock) {
  // An empty clock is replaced before its first use; calling an empty function object would throw
  // at the first grant.
  if (!clock) clock = [] { return util::now_ms_checked(); };
  auto tokens = e2e_player::PlayerTokenRegistry::create(clock);
  if (!tokens) return std::unexpected(tokens.error());
  return std::shared_ptr<LanLibraryBackend>(std::make_shared<AppLanLibraryBackend>(
      std::move(states), std::move(runtime), std::move(*tokens), std::move(clock)));
}

}  // namespace kz::lib_server
