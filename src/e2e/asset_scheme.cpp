/*
 * Answers requests for covers, media streams and subtitles out of the library and the open vault.
 * A path is parsed into a route, and one of three handlers looks the item up in the database,
 * reads or decrypts its file and builds the whole answer in memory; failures become bare status
 * codes. Covers and streams need a live vault session, a subtitle needs one when its row names a
 * crypto scheme. Streams are queued on the single thread of a lane when the registry holds one, so
 * they run one after another in the order posted, and other requests go to the runtime.
 */
#include "e2e/asset_scheme.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <span>
#include <thread>

#include "app-support/runtime.hpp"
#include "app_state/active_session.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"
#include "app_state/shared_codes.hpp"
#include "e2e-core/media_reader.hpp"
#include "e2e-core/session.hpp"
#include "e2e/playable_media.hpp"
#include "e2e/sealed_covers.hpp"
#include "http-mini/http.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "util-common/text.hpp"

namespace kz::e2e {
namespace {

namespace fs = std::filesystem;

// Accepts one optional sign followed by ASCII digits and nothing else: "+7" gives 7 and "-7" gives
// -7, while "", "+", "+-7" and "7a" give nullopt. A number too large for int64_t, such as
// 9223372036854775808, is refused by from_chars rather than wrapped.
std::optional<int64_t> parse_id(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars reads a leading minus but not a plus, so the plus has to go first.
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string as_text(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

AssetResponse ok_response(std::vector<std::pair<std::string, std::string>> headers, std::string body, int status = 200) {
  return AssetResponse{status, std::move(headers), std::move(body)};
}

// The live session of the open vault, or the status that answers its absence.
std::expected<e2e_core::VaultSession, int> resolve_active_session(const app::StateRegistry& states) {
  auto slot = states.get<app::ActiveSessionSlot>();
  auto store = states.get<e2e_core::SessionStore>();
  // A registry without the slot or the store is a setup failure (500); no active id, or an id the
  // store no longer knows, means the vault is not open (403).
  if (!slot || !store) return std::unexpected(500);
  auto id = slot->active_session_id();
  if (!id) return std::unexpected(403);
  auto session = store->get_session(*id);
  if (!session) return std::unexpected(403);
  return std::move(*session);
}

// A header without a format code is passed on as nullopt, so the choice of a fallback type stays
// with mime_type_for_code.
std::string mime_of(const e2e_core::EncryptedMediaReader& reader) {
  auto code = reader.header.original_format_code;
  return std::string(commands::mime_type_for_code(code ? std::optional<int64_t>(*code) : std::nullopt));
}

// The session is checked before the database, so with no open vault the answer is 403 whether or
// not the asset exists. From the lookup on, each failure is a 404, including a cover that cannot
// be opened.
AssetResponse thumb_route(const app::StateRegistry& states, int64_t asset_id, bool poster) {
  auto session = resolve_active_session(states);
  if (!session) return asset_status_response(session.error());
  auto db = states.get<media_lib::Database>();
  auto paths = states.get<app::AppPaths>();
  if (!db || !paths) return asset_status_response(500);
  auto thumbs = db->with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::optional<std::string>> {
    // The resource's own cover path wins over the one of its content; the LEFT JOIN keeps the row
    // when there is no content. Deleted assets and resources are filtered out, but a trashed asset
    // still matches.
    auto stmt = conn.prepare(
        "SELECT COALESCE(r.thumb_rel, c.thumb_rel) AS thumbs, (a.trashed_at_ms IS NOT NULL) AS is_deleted, "
        "a.scope_tag AS vault_scope_tag FROM assets a JOIN asset_resources r ON r.id = a.master_resource_id AND "
        "r.asset_id = a.id AND r.deleted_hlc IS NULL LEFT JOIN contents c ON c.id = r.content_id WHERE a.id = ? AND "
        "a.deleted_hlc IS NULL");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, asset_id); !b) return std::unexpected(b.error());
    auto has = stmt->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::optional<std::string>();
    return stmt->column_optional_text(0);
  });
  // Three different misses end here: a database error, no row or a NULL path, and an empty path.
  if (!thumbs || !*thumbs || (*thumbs)->empty()) return asset_status_response(404);
  std::string rel = **thumbs;
  if (!commands::strip_sealed_prefix(rel)) return asset_status_response(404);
  if (poster) {
    // A poster exists just for GIF covers, so asking for the poster of another cover is a 404 and
    // does not fall back to the cover itself.
    auto poster_rel = poster_thumb_path(rel);
    if (!poster_rel) return asset_status_response(404);
    rel = *poster_rel;
  }
  auto bytes = read_sealed_thumbnail(*session, paths->thumbnails_dir, rel);
  if (!bytes) return asset_status_response(404);
  // The type is taken from the decrypted bytes, not from the file name.
  return ok_response({{"Content-Type", std::string(sniff_image_mime(*bytes))}, {"Cache-Control", "no-store"}},
                     as_text(*bytes));
}

AssetResponse stream_route(const app::StateRegistry& states, int64_t media_id, const std::optional<std::string>& range) {
  auto session = resolve_active_session(states);
  if (!session) return asset_status_response(session.error());
  auto db = states.get<media_lib::Database>();
  if (!db) return asset_status_response(500);
  auto media = load_playable_media(*db, *session, media_id);
  if (!media) return asset_status_response(404);
  auto reader = e2e_core::open_encrypted_media(*session, media->path);
  if (!reader) return asset_status_response(404);
  const uint64_t total = reader->plaintext_size();
  const std::string mime = mime_of(*reader);

  // A file that is not chunked is decrypted whole and sent with status 200. The range is ignored
  // here, and the answer leaves out Accept-Ranges.
  if (reader->not_chunked) {
    auto all = e2e_core::decrypt_all_to_buffer(*reader);
    if (!all) return asset_status_response(500);
    return ok_response({{"Content-Type", mime}, {"Cache-Control", "no-store"}, {"Content-Length", std::to_string(all->size())}},
                       as_text(*all));
  }
  uint64_t start = 0;
  uint64_t requested = total;
  bool partial = false;
  if (range) {
    auto parsed = http_mini::parse_byte_range(*range, total);
    // A range that cannot be parsed against the total gets 416 with the total size, which lets the
    // client ask again within bounds.
    if (!parsed) return AssetResponse{416, {{"Content-Range", "bytes */" + std::to_string(total)}}, {}};
    start = parsed->start;
    // The parsed end is inclusive: bytes 100 to 199 give 199 - 100 + 1 = 100 bytes.
    requested = parsed->end - parsed->start + 1;
    partial = true;
  }
  // One answer carries at most the cap, even if more was asked for; the client learns from
  // Content-Range what it got and requests the rest.
  const uint64_t n = std::min(requested, kAssetStreamCap);
  // Opened in place in the answer's body on this thread: no chunk buffers, no helper threads and no
  // second copy of up to 8 MiB per seek.
  std::string body;
  if (n > 0) {
    bool opened = false;
    // The callback can hand back only a length, so success is carried out through the captured
    // flag. A failed or short decryption sets the length to 0 and becomes a 500, so bytes that
    // were not filled in are not sent.
    body.resize_and_overwrite(static_cast<size_t>(n), [&](char* data, size_t size) {
      auto got = e2e_core::decrypt_range_into(*reader, start, std::span(reinterpret_cast<uint8_t*>(data), size));
      opened = got && *got == size;
      return opened ? size : 0;
    });
    if (!opened) return asset_status_response(500);
  }
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", mime},
                                                           {"Accept-Ranges", "bytes"},
                                                           {"Cache-Control", "no-store"},
                                                           {"Content-Length", std::to_string(n)}};
  int status = 200;
  // An answer cut by the cap is partial even when no range was sent. With a cap of 8 MiB, a 20 MiB
  // file asked for without a range gives 206 and "bytes 0-8388607/20971520". An empty file without
  // a range stays at 200 with length 0.
  if (partial || n < requested) {
    status = 206;
    headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + n - 1) + "/" +
                                              std::to_string(total));
  }
  return ok_response(std::move(headers), std::move(body), status);
}

struct SubtitleRow {
  std::string path;
  int64_t location_id = 0;
  // Empty for a plain file; a value sends the file through the vault session instead.
  std::optional<std::string> crypto_scheme;
  bool is_public = false;
};

// The id names a resource, not an asset as in the cover route. A plain file is served without a
// session, but only for a public row (403 otherwise); an encrypted one needs the open vault. Both
// ways refuse files over the subtitle cap with 404.
AssetResponse subtitle_route(const app::StateRegistry& states, int64_t resource_id) {
  auto db = states.get<media_lib::Database>();
  if (!db) return asset_status_response(500);
  const std::string sql = "SELECT " + std::string(media_lib::PATH_EXPR) +
                          " AS path, l.crypto_scheme AS crypto_scheme, (r.scope_tag = "
                          "X'00000000000000000000000000000000') AS is_public, l.id AS location_id " +
                          media_lib::asset_files_from_clause() + " WHERE r.id = ? AND a.deleted_hlc IS NULL";
  auto row = db->with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::optional<SubtitleRow>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, resource_id); !b) return std::unexpected(b.error());
    auto has = stmt->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::optional<SubtitleRow>();
    // The columns are read out of their SELECT order to fit the struct: 0 is the path, 3 the
    // location id, 1 the scheme and 2 the public flag. Changing the SELECT list means changing
    // these indexes too.
    return std::optional<SubtitleRow>(
        SubtitleRow{stmt->column_optional_text(0).value_or(""), stmt->column_int(3), stmt->column_optional_text(1),
                    stmt->column_int(2) != 0});
  });
  if (!row || !*row) return asset_status_response(404);
  const SubtitleRow& sub = **row;

  std::string bytes;
  if (!sub.crypto_scheme) {
    if (!sub.is_public) return asset_status_response(403);
    // Through the one road to an item's file: a copy refused there is missing.
    auto opened = media_lib::open_item_file(*db, sub.location_id);
    if (!opened || opened->size > kAssetSubtitleCap) return asset_status_response(404);
    // The spare byte lets the loop notice growth: a file measured at exactly the cap that has
    // grown since fills cap + 1 bytes and is refused below.
    bytes.resize(static_cast<size_t>(opened->size) + 1);
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(opened->file.fd(), bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return asset_status_response(404);
      // End of file before the buffer is full is the normal case, because the buffer is one byte
      // longer than the measured size.
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // One byte more than the size read tells a file that grew past the cap since.
    if (got > kAssetSubtitleCap) return asset_status_response(404);
    // Drops the spare byte and whatever a file that shrank did not fill.
    bytes.resize(got);
  } else {
    auto session = resolve_active_session(states);
    if (!session) return asset_status_response(session.error());
    auto reader = e2e_core::open_encrypted_media(*session, sub.path);
    if (!reader) return asset_status_response(404);
    // Refused before anything is decrypted: a film would otherwise be read whole into memory.
    if (reader->plaintext_size() > kAssetSubtitleCap) return asset_status_response(404);
    auto all = e2e_core::decrypt_all_to_buffer(*reader);
    if (!all) return asset_status_response(500);
    bytes = as_text(*all);
  }
  return ok_response({{"Content-Type", "text/vtt; charset=utf-8"}, {"Cache-Control", "no-store"}},
                     subtitle_to_webvtt(bytes));
}

}  // namespace

AssetResponse asset_status_response(int status) { return AssetResponse{status, {}, {}}; }

// Leading slashes do not count, so "//thumb/12/poster" is the poster of 12. One trailing slash is
// accepted, "stream/5/" being the same as "stream/5", while "stream/5/x" and an unknown kind give
// nullopt.
std::optional<AssetRoute> parse_asset_route(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (;;) {
    size_t slash = path.find('/');
    // The segment is stored before the end test, so a trailing slash leaves an empty last segment,
    // which the checks on the third segment let through.
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (segments.size() < 2 || segments.size() > 3) return std::nullopt;
  auto id = parse_id(segments[1]);
  if (!id) return std::nullopt;
  const std::string_view kind = segments[0];
  const std::optional<std::string_view> extra = segments.size() == 3 ? std::optional(segments[2]) : std::nullopt;
  if (kind == "thumb") {
    if (!extra || extra->empty()) return AssetRoute{AssetRoute::Kind::Thumb, *id};
    if (*extra == "poster") return AssetRoute{AssetRoute::Kind::ThumbPoster, *id};
    return std::nullopt;
  }
  if (extra && !extra->empty()) return std::nullopt;
  if (kind == "stream") return AssetRoute{AssetRoute::Kind::Stream, *id};
  if (kind == "subtitle") return AssetRoute{AssetRoute::Kind::Subtitle, *id};
  return std::nullopt;
}

// Only the file name is tested, in lower case, and the path returned keeps its own case: "a/B.GIF"
// gives "a/B.GIF.jpg" and "a/x.gif.webp" gives "a/x.gif.webp.jpg". "a.gif.d/x.webp" gives nullopt,
// since there the match is in the directory.
std::optional<std::string> poster_thumb_path(std::string_view rel) {
  size_t slash = rel.rfind('/');
  std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name.ends_with(".gif") || name.find(".gif.") != std::string::npos) return std::string(rel) + ".jpg";
  return std::nullopt;
}

std::string subtitle_to_webvtt(std::string_view bytes) {
  std::string text = util::to_utf8_lossy(bytes);
  std::string_view view = text;
  // The byte order mark has to go before the header test, or a file that already starts with
  // WEBVTT behind a mark would get a second header.
  if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
  std::string out;
  out.reserve(view.size() + 16);
  if (!util::trim(view).starts_with("WEBVTT")) out += "WEBVTT\n\n";
  size_t begin = 0;
  for (;;) {
    size_t lf = view.find('\n', begin);
    std::string_view line = view.substr(begin, lf == std::string_view::npos ? std::string_view::npos : lf - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // SubRip writes milliseconds after a comma and WebVTT after a dot, so "00:00:01,500 -->
    // 00:00:02,000" becomes "00:00:01.500 --> 00:00:02.000". Lines without an arrow keep their
    // commas, as they may be spoken text.
    if (line.find("-->") != std::string_view::npos) {
      for (char c : line) out += c == ',' ? '.' : c;
    } else {
      out += line;
    }
    // Each line ends in a bare LF, whatever it had before; text that already ended in a newline
    // gains one more empty line.
    out += '\n';
    if (lf == std::string_view::npos) break;
    begin = lf + 1;
  }
  return out;
}

std::string asset_uri_path(std::string_view uri) {
  size_t scheme_end = uri.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
  if (scheme_end != std::string_view::npos) {
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (size_t colon = rest.find(':'); colon != std::string_view::npos && rest.find('/') > colon) {
    rest = rest.substr(colon + 1);
  }
  size_t cut = rest.find_first_of("?#");
  return std::string(rest.substr(0, cut));
}

// The name matches in any letter case, and the first match decides. A value with a byte outside
// tab and printable ASCII counts as no range, so the request is then treated as one for the whole
// file.
std::optional<std::string> asset_range_header(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (name.size() != 5) continue;
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower != "range") continue;
    for (char c : value) {
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

AssetResponse handle_asset_request(const app::StateRegistry& states, const AssetRequest& request) {
  auto route = parse_asset_route(request.path);
  if (!route) return asset_status_response(400);
  switch (route->kind) {
    case AssetRoute::Kind::Thumb: return thumb_route(states, route->id, false);
    case AssetRoute::Kind::ThumbPoster: return thumb_route(states, route->id, true);
    case AssetRoute::Kind::Stream: return stream_route(states, route->id, request.range);
    case AssetRoute::Kind::Subtitle: return subtitle_route(states, route->id);
  }
  // The switch has no default; this answers a kind value outside its four cases.
  return asset_status_response(400);
}

// Owned jointly by the lane object and its thread, so the thread can finish its loop after the
// lane object is gone.
struct AssetStreamLane::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;  // guarded by mutex
  bool stopping = false;                   // guarded by mutex
  std::thread thread;
};

namespace {

// Takes one answer's worth of pages into this thread's heap and frees them there. Twice: the
// first block of this size may be mapped apart from the heap and given back at once, after which
// the allocator serves blocks of this size from the heap and keeps them. The pages are written
// the two ways an answer writes them, by this thread and by the kernel from a read: under a
// hypervisor that pages the guest's memory in lazily, each way pays on its first write to a page
// (about a millisecond per 100 KiB), and a first answer would otherwise pay it.
void warm_answer_heap() {
  for (int round = 0; round < 2; ++round) {
    std::string block;
    block.resize_and_overwrite(static_cast<size_t>(kAssetStreamCap), [](char* data, size_t size) {
      std::memset(data, 0, size);
      if (const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC); zero >= 0) {
        for (size_t done = 0; done < size;) {
          const ssize_t n = ::read(zero, data + done, size - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        ::close(zero);
      }
      return size;
    });
    // Nothing reads the block, so the compiler could drop the writes; this makes it assume the
    // memory is used.
    asm volatile("" : : "r"(block.data()) : "memory");
  }
}

// The heap is warmed before the mutex is taken, so posting is not held up meanwhile. Jobs then run
// one at a time in the order posted.
void run_lane(const std::shared_ptr<AssetStreamLane::State>& state) {
  warm_answer_heap();
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->changed.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
    // An empty queue after the wait means the lane is stopping. Jobs still queued at that point
    // are run first, so their callers get an answer.
    if (state->jobs.empty()) return;
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    // Released while the job runs, so others can post meanwhile and the job may post to the lane
    // itself.
    lock.unlock();
    // An exception leaving the thread's function would end the process, so a failing job is
    // dropped and the loop goes on.
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // what the job holds is let go before the next wait
    // Must come after the job is destroyed: letting go of what it holds can run the lane's
    // destructor on this very thread, and that locks the same mutex.
    lock.lock();
  }
}

}  // namespace

AssetStreamLane::AssetStreamLane() : state_(std::make_shared<State>()) {
  // The thread takes its own copy of the shared pointer, not a pointer to the lane, which is what
  // makes detaching in the destructor possible.
  state_->thread = std::thread([state = state_] { run_lane(state); });
}

// On any other thread this blocks until the running job and the queued ones are done.
AssetStreamLane::~AssetStreamLane() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  // A job that held the last owner of the lane ends it from the lane's own thread.
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself. Detached, it returns to run_lane, whose copy of the state keeps
    // the mutex and queue alive until the loop sees the stop flag.
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

void AssetStreamLane::post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  // Notified after the mutex is released, so the woken thread need not wait for it.
  state_->changed.notify_one();
}

void spawn_asset_request(std::shared_ptr<app::StateRegistry> states, app_support::Runtime& runtime,
                         AssetRequest request, std::function<void(AssetResponse)> respond) {
  // Parsed here just to choose the thread, before the request is moved into the job; the handler
  // parses the path again. A path that fails to parse goes to the runtime and is answered 400
  // there.
  const auto route = parse_asset_route(request.path);
  // The lookup must precede the job below, which moves the registry pointer away.
  auto lane = route && route->kind == AssetRoute::Kind::Stream ? states->get<AssetStreamLane>() : nullptr;
  auto job = [states = std::move(states), request = std::move(request), respond = std::move(respond)] {
    AssetResponse response;
    try {
      response = handle_asset_request(*states, request);
    } catch (...) {
      // A throwing handler still produces an answer, so the caller is not left waiting. The
      // respond call stands outside the try, so it is not called a second time if it throws
      // itself.
      response = asset_status_response(500);
    }
    respond(std::move(response));
  };
  if (lane) {
    lane->post(std::move(job));
  } else {
    runtime.spawn(std::move(job));
  }
}

}  // namespace kz::e2e
