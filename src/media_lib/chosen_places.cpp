/*
 * Keeps a table of folders in which each row carries an HMAC over its own content, and answers
 * which recorded folder holds a given path. settle_chosen_places has to succeed first: it reads or
 * makes the key, deletes rows whose seal does not match, and only then puts the key in
 * g_place_key, from which later calls copy it. New rows go through record_place, which seals the
 * endpoint's provider and stable key together with the path and disk. Lookups do not check seals
 * again; they rely on that sweep.
 */
#include "media_lib/chosen_places.hpp"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "fs-support/beneath.hpp"
#include "fs-support/volume.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/database.hpp"
#include "observability/log.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {
namespace {

constexpr const char* kPlacesLog = "media_lib::chosen_places";
// Kept as 64 hex characters both in the file and in memory. The HMAC is keyed with that text
// itself, not with the 32 bytes it spells.
constexpr size_t kPlaceKeyBytes = 32;

// The key of the installation whose library this process opened last.
std::mutex g_place_key_mu;
// Empty until settle_chosen_places succeeds. Until then choose_place returns an error and
// reseal_chosen_places does nothing.
std::string g_place_key;

// Hands out a copy, so the mutex is not held while callers work on the database.
std::string current_place_key() {
  std::lock_guard lock(g_place_key_mu);
  return g_place_key;
}

// Writes the high four bits first, in lower case: the byte 0x2f gives "2f". Both key files and
// stored seals use this form, and read_place_key refuses upper case, so another alphabet would
// invalidate what is already stored.
std::string place_key_hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// What a seal covers: the endpoint by what names it in every library file, and the place.
struct PlaceSeal {
  std::string provider;
  std::string stable_key;
  std::string rel_path;
  std::string disk;
  std::string disk_path;
};

std::string place_seal_of(const std::string& key, const PlaceSeal& s) {
  std::string text;
  // The length before each part keeps the boundaries apart: "ab","c" gives "2:ab1:c" while
  // "a","bc" gives "1:a2:bc", though both join to "abc". Order and format are part of every stored
  // seal; changing either makes the next open drop the existing rows.
  for (const std::string* part : {&s.provider, &s.stable_key, &s.rel_path, &s.disk, &s.disk_path}) {
    text += std::to_string(part->size());
    text += ':';
    text += *part;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  // HMAC returns null on failure, and the empty string returned then is what record_place tests
  // for. On success size is 32, so the seal is 64 hex characters.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
            text.size(), mac.data(), &size))
    return {};
  return place_key_hex(mac.data(), size);
}

// Gives this code's own failures the shape of a database error, so they travel through the same
// Result as real ones.
sqlite::Error place_failure(std::string message) { return sqlite::Error{SQLITE_MISUSE, SQLITE_MISUSE, std::move(message)}; }

// The key in the file at `path`: none when there is no file; an error when it cannot be read
// or is not a key.
std::expected<std::optional<std::string>, std::string> read_place_key(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow a link, so a link at this path is refused below as not a plain
  // file instead of being read through.
  const auto status = std::filesystem::symlink_status(path, ec);
  // Tested before ec, because a missing file may set ec as well, and here it is an ordinary
  // answer: no key yet.
  if (status.type() == std::filesystem::file_type::not_found) return std::optional<std::string>();
  if (ec) return std::unexpected(ec.message());
  if (status.type() != std::filesystem::file_type::regular) return std::unexpected(std::string("it is not a plain file"));
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened leaves the stream failed without end-of-file, so it is
  // reported here and not as a malformed key.
  if (!in && !in.eof()) return std::unexpected(std::string("it cannot be read"));
  // Exactly 64 lower-case hex digits are accepted; a trailing newline makes 65 and is refused. An
  // empty file is an error too, not "no key", so it never leads to a new key being made.
  if (text.size() != kPlaceKeyBytes * 2 || text.find_first_not_of("0123456789abcdef") != std::string::npos)
    return std::unexpected(std::string("it holds no key"));
  return std::optional<std::string>(text);
}

std::expected<std::string, std::string> new_place_key() {
  std::array<unsigned char, kPlaceKeyBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return std::unexpected(std::string("no random bytes for a key"));
  return place_key_hex(bytes.data(), bytes.size());
}

// The outer result carries database errors; an empty optional inside means that no endpoint has
// this id.
sqlite::Result<std::optional<std::pair<std::string, std::string>>> endpoint_names_of(sqlite::Connection& conn,
                                                                                   int64_t endpoint_id) {
  auto stmt = conn.prepare("SELECT provider, stable_key FROM storage_endpoints WHERE id = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, endpoint_id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::pair<std::string, std::string>>();
  return std::optional(std::pair(stmt->column_string(0), stmt->column_string(1)));
}

sqlite::Result<void> record_place(sqlite::Connection& conn, const std::string& key, int64_t endpoint_id,
                            std::string_view rel_path, const std::optional<FolderDisk>& disk) {
  auto names = endpoint_names_of(conn, endpoint_id);
  if (!names) return std::unexpected(names.error());
  if (!*names) return std::unexpected(place_failure("no endpoint has the id " + std::to_string(endpoint_id)));
  // An unknown disk is sealed as two empty strings, the same values the row stores.
  const PlaceSeal sealed{(*names)->first, (*names)->second, std::string(rel_path), disk ? disk->disk : std::string(),
                      disk ? disk->path : std::string()};
  const std::string seal = place_seal_of(key, sealed);
  if (seal.empty()) return std::unexpected(place_failure("the place could not be sealed"));
  // A place chosen again where its folder cannot be reached now keeps the disk it had.
  auto stmt = conn.prepare(
      "INSERT INTO chosen_places (endpoint_id, rel_path, disk, disk_path, chosen_at_ms, seal) VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(endpoint_id, rel_path) DO UPDATE SET disk = excluded.disk, disk_path = excluded.disk_path, "
      "chosen_at_ms = excluded.chosen_at_ms, seal = excluded.seal WHERE excluded.disk <> '' OR chosen_places.disk = ''");
  if (!stmt) return std::unexpected(stmt.error());
  // These must be the very values that were sealed. A row that differs from its seal is dropped at
  // the next open.
  if (auto b = stmt->bind_all(endpoint_id, sealed.rel_path, sealed.disk, sealed.disk_path,
                              static_cast<int64_t>(util::now_ms()), seal);
      !b)
    return b;
  // When the WHERE clause holds the update back, the old row stays whole, time and seal included,
  // so its seal still matches. With disk "A" stored and "" coming in, nothing changes; with ""
  // stored, the row is rewritten either way.
  return stmt->run();
}

// An empty folder holds every path. "home/ann" holds "home/ann/x" but not "home/anna", whose
// character at index 8 is 'a' and not '/'. The size comparison keeps that index in range.
bool place_holds(std::string_view folder, std::string_view path) {
  return folder.empty() || path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// Drops every row whose seal does not hold under `key` (or whose endpoint is gone).
sqlite::Result<int64_t> drop_unsealed(sqlite::Connection& conn, const std::string& key) {
  // The LEFT JOIN keeps rows whose endpoint no longer exists, with a null provider, so they can be
  // collected for deletion; an inner join would pass over them.
  auto stmt = conn.prepare(
      "SELECT c.id, e.provider, e.stable_key, c.rel_path, c.disk, c.disk_path, c.seal FROM chosen_places c LEFT JOIN "
      "storage_endpoints e ON e.id = c.endpoint_id");
  if (!stmt) return std::unexpected(stmt.error());
  // Ids are gathered first and deleted after the scan, so the table does not change while it is
  // being read.
  std::vector<int64_t> forged;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const PlaceSeal sealed{stmt->column_string(1), stmt->column_string(2), stmt->column_string(3), stmt->column_string(4),
                        stmt->column_string(5)};
    // The seal is computed from what the row and its endpoint say now, so a change to the path,
    // the disk or the endpoint's stable key shows as a mismatch.
    if (stmt->is_null(1) || place_seal_of(key, sealed) != stmt->column_string(6)) forged.push_back(stmt->column_int(0));
  }
  stmt = sqlite::Statement();
  auto drop = conn.prepare("DELETE FROM chosen_places WHERE id = ?");
  if (!drop) return std::unexpected(drop.error());
  for (int64_t id : forged) {
    // SQLite refuses to bind a statement that has been stepped and not reset.
    drop->reset();
    if (auto b = drop->bind(1, id); !b) return std::unexpected(b.error());
    if (auto r = drop->run(); !r) return std::unexpected(r.error());
  }
  return static_cast<int64_t>(forged.size());
}

// The places this library imported here before they were recorded: the top folders this
// installation wrote on the local root and on the volumes bound here, and the backup folders
// bound here.
struct EarlierPlace {
  int64_t endpoint_id = 0;
  std::string rel_path;
  std::string path;  // where it lies on this computer, as the binding says
};

sqlite::Result<std::vector<EarlierPlace>> earlier_places(sqlite::Connection& conn, std::string_view local_id) {
  // The first half takes live top folders last revised by this installation, on endpoint 1 even
  // without a binding (then under "/"), or on removable and network endpoints with a mount path
  // here. The second adds bound backup endpoints with an empty rel_path.
  auto stmt = conn.prepare(
      "SELECT f.endpoint_id, COALESCE(f.rel_path, ''), COALESCE(b.mount_path, '/') FROM folders f JOIN "
      "storage_endpoints e ON e.id = f.endpoint_id AND e.deleted_hlc IS NULL LEFT JOIN endpoint_bindings b ON "
      "b.endpoint_id = e.id AND b.installation_id = ?1 WHERE f.parent_id IS NULL AND f.deleted_hlc IS NULL AND "
      "f.revision_actor_id = ?1 AND (e.id = 1 OR (e.kind IN ('removable', 'network') AND b.mount_path IS NOT NULL)) "
      "UNION SELECT e.id, '', b.mount_path FROM storage_endpoints e JOIN endpoint_bindings b ON b.endpoint_id = e.id "
      "AND b.installation_id = ?1 WHERE e.provider = 'backup' AND e.deleted_hlc IS NULL AND b.mount_path IS NOT NULL");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, std::string(local_id)); !b) return std::unexpected(b.error());
  std::vector<EarlierPlace> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    EarlierPlace e{stmt->column_int(0), stmt->column_string(1), stmt->column_string(2)};
    // Trailing slashes go before joining, but a lone "/" is treated as empty: "/" with "home/ann"
    // gives "/home/ann", and "/media/ann/CARD/" with "DCIM" gives "/media/ann/CARD/DCIM". With an
    // empty rel_path the mount path stays as bound.
    std::string base = e.path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (!e.rel_path.empty()) e.path = (base == "/" ? "" : base) + "/" + e.rel_path;
    out.push_back(std::move(e));
  }
}

}  // namespace

std::optional<FolderDisk> folder_disk_now(const std::filesystem::path& path) {
  // Each attempt reads the generation anew before opening the folder again, so none mixes values
  // from an earlier one. Only a failed mount lookup is retried; a folder that cannot be opened
  // ends the search at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint64_t generation = fs_support::mount_table_generation();
    auto folder = fs_support::open_folder_without_links(path);
    if (!folder) return std::nullopt;
    // lexically_normal keeps a trailing slash, hence the trimming: "/media/ann/./CARD/" becomes
    // "/media/ann/CARD", while "/" stays.
    std::string text = path.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (auto mount = fs_support::mount_of_opened(folder->fd(), text, generation))
      return FolderDisk{std::move(mount->disk), std::move(mount->path)};
  }
  return std::nullopt;
}

sqlite::Result<bool> choose_place(sqlite::Connection& conn, int64_t endpoint_id, std::string_view rel_path,
                                  const std::filesystem::path& path) {
  const std::string key = current_place_key();
  if (key.empty())
    return std::unexpected(place_failure("the places chosen on this computer cannot be recorded: the library was opened "
                                   "without this installation's key"));
  // Asked before writing, because the upsert in record_place does not tell an insert from an
  // update.
  auto known = conn.prepare("SELECT EXISTS (SELECT 1 FROM chosen_places WHERE endpoint_id = ? AND rel_path = ?)");
  if (!known) return std::unexpected(known.error());
  if (auto b = known->bind_all(endpoint_id, std::string(rel_path)); !b) return std::unexpected(b.error());
  auto row = known->step();
  if (!row) return std::unexpected(row.error());
  const bool fresh = *row && known->column_int(0) == 0;
  known = sqlite::Statement();
  // A folder that cannot be opened is no failure here: the place is recorded with an empty disk.
  if (auto r = record_place(conn, key, endpoint_id, rel_path, folder_disk_now(path)); !r) return std::unexpected(r.error());
  return fresh;
}

sqlite::Result<void> reseal_chosen_places(sqlite::Connection& conn, int64_t endpoint_id) {
  const std::string key = current_place_key();
  if (key.empty()) return {};
  // Reads the endpoint's names as they are now, so its stable key must already have been changed.
  // Without resealing, the old seals would fail at the next open and the places would be lost.
  auto names = endpoint_names_of(conn, endpoint_id);
  if (!names) return std::unexpected(names.error());
  if (!*names) return {};
  auto stmt = conn.prepare("SELECT id, rel_path, disk, disk_path FROM chosen_places WHERE endpoint_id = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, endpoint_id); !b) return b;
  // As in drop_unsealed, the new seals are collected during the scan and written after it.
  std::vector<std::pair<int64_t, std::string>> seals;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const PlaceSeal sealed{(*names)->first, (*names)->second, stmt->column_string(1), stmt->column_string(2),
                           stmt->column_string(3)};
    seals.emplace_back(stmt->column_int(0), place_seal_of(key, sealed));
  }
  stmt = sqlite::Statement();
  auto update = conn.prepare("UPDATE chosen_places SET seal = ? WHERE id = ?");
  if (!update) return std::unexpected(update.error());
  for (const auto& [id, seal] : seals) {
    update->reset();
    if (auto b = update->bind_all(seal, id); !b) return b;
    if (auto r = update->run(); !r) return r;
  }
  return {};
}

sqlite::Result<void> forget_chosen_place(sqlite::Connection& conn, int64_t endpoint_id, std::string_view rel_path) {
  // Matches the path exactly: forgetting "home/ann" leaves a recorded "home/ann/Pictures" in
  // place. No key is needed.
  auto stmt = conn.prepare("DELETE FROM chosen_places WHERE endpoint_id = ? AND rel_path = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(endpoint_id, std::string(rel_path)); !b) return b;
  return stmt->run();
}

sqlite::Result<std::optional<ChosenPlace>> chosen_place_holding(sqlite::Connection& conn, int64_t endpoint_id,
                                                                std::string_view rel_path) {
  auto stmt = conn.prepare("SELECT rel_path, disk, disk_path FROM chosen_places WHERE endpoint_id = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, endpoint_id); !b) return std::unexpected(b.error());
  std::optional<ChosenPlace> best;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return best;
    std::string place = stmt->column_string(0);
    // Every place that holds the path is a prefix of it, so the longest is the deepest and row
    // order does not matter. For "home/ann/Pictures/2024", "home/ann/Pictures" (17 characters)
    // wins over "home/ann" (8).
    if (!place_holds(place, rel_path) || (best && best->rel_path.size() >= place.size())) continue;
    best = ChosenPlace{endpoint_id, std::move(place), stmt->column_string(1), stmt->column_string(2)};
  }
}

std::expected<void, std::string> settle_chosen_places(Database& db, const std::filesystem::path& key_path,
                                                      std::string_view local_installation_id) {
  constexpr std::string_view kPrefix = "Failed to settle the places chosen on this computer: ";
  auto found = read_place_key(key_path);
  // An unreadable or malformed key file stops the open before any row is touched. Taking it for a
  // first open would drop every row sealed with the earlier key.
  if (!found) return std::unexpected(std::string(kPrefix) + key_path.string() + ": " + found.error());
  const bool first = !found->has_value();
  std::string key;
  if (first) {
    auto made = new_place_key();
    if (!made) return std::unexpected(std::string(kPrefix) + made.error());
    key = std::move(*made);
  } else {
    key = **found;
  }
  auto settled = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<int64_t> {
    // Runs on a first open too: rows already present were not sealed with the key just made, so
    // they go before the earlier places are recorded.
    auto dropped = drop_unsealed(conn, key);
    if (!dropped || !first) return dropped;
    auto earlier = earlier_places(conn, local_installation_id);
    if (!earlier) return std::unexpected(earlier.error());
    for (const auto& place : *earlier) {
      if (auto r = record_place(conn, key, place.endpoint_id, place.rel_path, folder_disk_now(place.path)); !r)
        return std::unexpected(r.error());
    }
    KZ_INFO(kPlacesLog, "[places] recorded {} place(s) this library imported here before", earlier->size());
    return dropped;
  });
  if (!settled) return std::unexpected(std::string(kPrefix) + settled.error().message);
  if (*settled > 0) KZ_WARN(kPlacesLog, "[places] dropped {} record(s) of places this installation did not choose", *settled);
  // The key is kept only once the places it seals are: a start that ends before it makes them
  // again with a new one.
  if (first) {
    // A failed write fails the open as well, and g_place_key is left as it was.
    if (auto w = fs_support::write_file_atomic(key_path, key); !w)
      return std::unexpected(std::string(kPrefix) + key_path.string() + ": " + w.error().message());
  }
  // Published last, so choose_place cannot seal with this key before the sweep has succeeded and
  // the key file is in place.
  std::lock_guard lock(g_place_key_mu);
  g_place_key = std::move(key);
  return {};
}

}  // namespace kz::media_lib
