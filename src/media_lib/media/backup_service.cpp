/*
 * Copies the files of media items into a backup folder and reports what was copied, skipped or
 * failed. A run checks and registers the folder, clears leftovers of earlier runs, then takes the
 * items in order, on a blocking thread when one is supplied. A file goes into a temporary at the
 * destination, is hashed while it is read, flushed, read back and compared, and gets its final
 * name and database row after the hashes match. That order matters: a location row must not
 * describe unverified bytes. A failing file becomes a report entry and the run goes on.
 */
#include "media_lib/media/backup_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "app-support/event_bus.hpp"
#include "app-support/runtime.hpp"
#include "fs-support/paths.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/backup_destination.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/destination_folder.hpp"
#include "media_lib/sync/revision.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBackupLog = "media_lib::backup";
// Names the temporaries and later recognises them for removal. Changing it would leave those of
// earlier runs lying in the folder.
constexpr std::string_view kTempPrefix = ".kz-backup-";
constexpr size_t kDirectIoAlignment = 4096;

// Filled by position in read_rows, so the field order must match the order of the selected
// columns.
struct BackupFileRow {
  int64_t resource_id = 0;
  int64_t location_id = 0;
  std::string path;
  std::string disk_name;
  bool is_encrypted = false;
  std::string display_name;
  bool on_its_disk = true;  // the copy's endpoint is here now (another disk may sit at its place)
  bool elsewhere = false;   // the copy lies in no place chosen on this computer
};

// One row's outcome.
struct RowOutcome {
  enum class Kind { Copied, Skipped, Failed } kind = Kind::Failed;
  std::string reason;
  int64_t bytes = 0;
};

// The pair lets callers pass a built string or a constant view. A bare string literal would fit
// both overloads equally and not compile.
RowOutcome failed(std::string reason) { return {RowOutcome::Kind::Failed, std::move(reason), 0}; }
RowOutcome failed(std::string_view reason) { return failed(std::string(reason)); }
RowOutcome skipped(std::string_view reason) { return {RowOutcome::Kind::Skipped, std::string(reason), 0}; }

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Failure sticks: after a failed allocation, init or update the later calls do nothing and hex()
// answers nothing, so callers check once at the end. hex() finalises the context, so it ends the
// object's use.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }
  void update(const uint8_t* data, size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1; }
  std::optional<std::string> hex() {
    std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len) != 1) return std::nullopt;
    return util::hex_encode(std::span<const uint8_t>(digest.data(), len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
  bool ok_ = false;
};

struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<uint8_t, AlignedFree>;

// Null when memory is short, which run_row turns into a failed row. Memory from posix_memalign
// must go back through free, hence the separate deleter.
AlignedBuffer aligned_buffer(size_t bytes) {
  void* p = nullptr;
  if (::posix_memalign(&p, kDirectIoAlignment, bytes) != 0) return nullptr;
  return AlignedBuffer(static_cast<uint8_t*>(p));
}

std::string backup_text_of(const fs::path& p) { return util::to_utf8_lossy(p.native()); }

// Absent too once `stop` is cancelled: a large copy is left within one buffer of a stop.
std::optional<std::string> hash_fd(int fd, uint8_t* buffer, bool& direct_refused,
                                   const app_support::CancellationToken& stop) {
  Sha256 hash;
  for (;;) {
    if (stop.is_cancelled()) return std::nullopt;
    const ssize_t n = ::read(fd, buffer, kBackupBufferBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // EINVAL is how Linux reports a direct read it cannot serve, and it tells the caller to try
      // again without O_DIRECT. Other errors leave the flag false and are final.
      direct_refused = errno == EINVAL;
      return std::nullopt;
    }
    if (n == 0) break;
    hash.update(buffer, static_cast<size_t>(n));
  }
  return hash.hex();
}

// The copy's SHA-256 as the device holds it: read with O_DIRECT where the file system accepts
// it, otherwise after the kernel was asked to drop the file's cached pages.
std::optional<std::string> read_back_hash(const fs::path& path, uint8_t* buffer,
                                          const app_support::CancellationToken& stop) {
  // An open that fails here falls through to the ordinary read as well, since a file system may
  // refuse the flag at open or at the first read.
  const int direct_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
  if (direct_fd >= 0) {
    fs_support::File file(direct_fd);
    bool refused = false;
    if (auto h = hash_fd(file.fd(), buffer, refused, stop)) return h;
    // A real read error or a stop ends here. After a refusal the whole file is hashed again from
    // its start, so a partial direct read does no harm.
    if (!refused) return std::nullopt;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Dropping cached pages works on clean pages, so the data is flushed first. Both calls are best
  // effort; if they fail, the hash may come from the cache.
  fs_support::File file(fd);
  (void)::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  bool refused = false;
  return hash_fd(file.fd(), buffer, refused, stop);
}

// Splits at the last dot; a name whose only dot is its first character has no extension.
std::pair<std::string, std::optional<std::string>> split_name(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// Puts the number before the extension: "a.jpg" with 2 becomes "a (2).jpg", "a.tar.gz" becomes
// "a.tar (2).gz" and ".hidden" becomes ".hidden (2)". The first try keeps the name unchanged.
std::string numbered_name(const std::string& name, int n) {
  if (n == 1) return name;
  auto [stem, ext] = split_name(name);
  std::string out = stem + " (" + std::to_string(n) + ")";
  if (ext) out += "." + *ext;
  return out;
}

// Keeps the extension of the file on disk when it is usable and falls back to "bin" when it is
// missing, empty, not UTF-8 or would make the finished name unportable. "x.jpg.kze" gives "kze".
std::string opaque_extension(const std::string& disk_name, const std::string& uuid) {
  auto [stem, ext] = split_name(disk_name);
  std::string e = ext && !ext->empty() && util::is_valid_utf8(*ext) ? *ext : "bin";
  if (!is_portable_file_name(uuid + "." + e)) e = "bin";
  return e;
}

// Holds references, so database, endpoint and context must outlive it. The single buffer serves
// copying and reading back for one row after another, so an instance must not handle two items at
// once.
class BackupRun {
 public:
  BackupRun(Database& db, const BackupEndpoint& endpoint, const BackupContext& context)
      : db_(db), endpoint_(endpoint), context_(context), buffer_(aligned_buffer(kBackupBufferBytes)) {}

  void back_up_item(int64_t media_id, MediaBackupReport& report) {
    auto rows = read_rows(media_id);
    if (!rows) {
      report.failures.push_back({media_id, "", "This item could not be read (" + rows.error().message + ")."});
      return;
    }
    if (rows->empty()) {
      report.failures.push_back({media_id, "", std::string(backup_reason::kGone)});
      return;
    }
    for (const auto& row : *rows) {
      // After a stop the remaining rows are still walked, so that they show up in the report as
      // stopped.
      RowOutcome out = context_.stop.is_cancelled() ? failed(backup_reason::kStopped) : run_row(row);
      switch (out.kind) {
        case RowOutcome::Kind::Copied:
          report.copied.push_back({media_id, row.display_name, out.bytes});
          break;
        case RowOutcome::Kind::Skipped:
          report.skipped.push_back({media_id, row.display_name, std::move(out.reason)});
          break;
        case RowOutcome::Kind::Failed:
          report.failures.push_back({media_id, row.display_name, std::move(out.reason)});
          break;
      }
    }
  }

 private:
  sqlite::Result<std::vector<BackupFileRow>> read_rows(int64_t media_id) {
    std::string sql = "SELECT r.id AS resource_id, l.id AS location_id, ";
    sql += PATH_EXPR;
    sql += " AS path, l.file_name AS disk_name, (l.crypto_scheme IS NOT NULL) AS is_encrypted, "
           "COALESCE(r.file_name, l.file_name) AS display_name, ";
    sql += ENDPOINT_HERE_EXPR;
    sql += " AS on_its_disk, NOT ";
    sql += CHOSEN_HERE_EXPR;
    sql += " AS elsewhere ";
    sql += asset_files_from_clause();
    // The comparison yields 1 for the master resource, so it comes first; the rest follow by id.
    sql += " WHERE a.deleted_hlc IS NULL AND a.id = ? ORDER BY (r.id = a.master_resource_id) DESC, r.id";
    return db_.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<std::vector<BackupFileRow>> {
      auto stmt = conn.prepare(sql);
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = stmt->bind(1, media_id); !b) return std::unexpected(b.error());
      std::vector<BackupFileRow> out;
      for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        out.push_back({stmt->column_int(0), stmt->column_int(1), stmt->column_string(2), stmt->column_string(3),
                       stmt->column_int(4) != 0, stmt->column_string(5), stmt->column_int(6) != 0,
                       stmt->column_int(7) != 0});
      }
    });
  }

  // A quick look that spares a needless copy. It is no guarantee, because another run may record a
  // copy meanwhile; record() asks again inside its transaction.
  sqlite::Result<int64_t> copies_on_endpoint(int64_t resource_id) {
    return db_.with_connection([&](sqlite::Connection& conn) {
      return count_resource_locations_on_endpoint(conn, resource_id, endpoint_.endpoint_id);
    });
  }

  // Takes the connection so it can run on its own or inside record's transaction. Tombstoned
  // locations do not hold their key.
  static sqlite::Result<bool> key_taken(sqlite::Connection& conn, int64_t endpoint_id, const std::string& key) {
    auto stmt =
        conn.prepare("SELECT EXISTS(SELECT 1 FROM locations WHERE endpoint_id = ? AND blob_key = ? AND deleted_hlc IS NULL)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(endpoint_id, key); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row && stmt->column_int(0) != 0;
  }

  fs::path path_of_key(const std::string& key) const { return fs::path(endpoint_.mount_path) / key; }

  // The result is dropped so that the first error stays the one reported. A temporary that
  // survives is left to the clean-up of a later run into the same folder.
  void remove_quietly(const fs::path& p) { (void)fs_support::gate_remove_file_if_exists(p); }

  RowOutcome run_row(const BackupFileRow& row) {
    auto count = copies_on_endpoint(row.resource_id);
    if (!count) return failed("Could not check this device (" + count.error().message + ").");
    // Asked before the source is looked at: a file that already has its copy counts as skipped
    // even when its own disk is away.
    if (*count > 0) return skipped(backup_reason::kAlreadyThere);
    if (!row.on_its_disk) return failed(row.elsewhere ? backup_reason::kElsewhere : backup_reason::kOffline);
    if (!buffer_) return failed("Copy failed: " + std::make_error_code(std::errc::not_enough_memory).message());

    // The source, opened through the one road to an item's file, stays open until the row is
    // finished; a copy refused there (a link, a mount, a place outside the folder imported) is
    // missing.
    auto opened = open_item_file(db_, row.location_id);
    if (!opened) return failed(backup_reason::kMissing);
    fs_support::File source = std::move(opened->file);
    // Taken before the first read, for the comparison after the last one and for the permission
    // bits.
    struct stat before {};
    if (::fstat(source.fd(), &before) != 0) {
      return failed("The source file could not be inspected: " + fs_support::last_os_error().message());
    }

    const std::string uuid = util::new_uuid();
    // The temporary lies on the destination volume itself, because the later rename cannot cross
    // file systems.
    const fs::path folder = fs::path(endpoint_.mount_path) / endpoint_.key_prefix;
    // Held until the row is finished (`in_progress.hold`).
    auto in_progress = begin_copy(folder, kTempPrefix, uuid);
    if (!in_progress) return failed("Could not create the backup file: " + in_progress.error().message());
    const fs::path temp = in_progress->path;
    fs_support::File& dest = in_progress->file;

    // One read of the source: hashed while it is copied.
    Sha256 source_hash;
    uint64_t copied = 0;
    for (;;) {
      if (context_.stop.is_cancelled()) {
        dest = {};
        remove_quietly(temp);
        return failed(backup_reason::kStopped);
      }
      ssize_t n = ::read(source.fd(), buffer_.get(), kBackupBufferBytes);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        dest = {};
        remove_quietly(temp);
        return failed(backup_reason::kUnreadable);
      }
      if (n == 0) break;
      source_hash.update(buffer_.get(), static_cast<size_t>(n));
      if (auto w = dest.write_all(std::span<const uint8_t>(buffer_.get(), static_cast<size_t>(n))); !w) {
        dest = {};
        remove_quietly(temp);
        return failed("Copy failed: " + w.error().message());
      }
      copied += static_cast<uint64_t>(n);
      if (context_.hooks.after_chunk) context_.hooks.after_chunk(fs::path(row.path), copied);
    }
    std::error_code finish_error;
    // The mask keeps the permission bits and leaves out the file type. finish_error holds the
    // first failure and makes the later steps stand aside.
    if (::fchmod(dest.fd(), before.st_mode & 07777) != 0) finish_error = fs_support::last_os_error();
    fs_support::notify_write_observer(fs_support::WriteOp::SetPermissions, temp, nullptr, std::nullopt,
                                      finish_error ? fs_support::WriteOutcome::Failed : fs_support::WriteOutcome::Done,
                                      finish_error, std::source_location::current());
    if (!finish_error) {
      // Flushing comes before the read back: data still waiting in the cache has not been shown to
      // reach the device. The close is checked as well because some file systems report write
      // errors there.
      if (auto s = dest.sync(); !s) finish_error = s.error();
    }
    if (!finish_error) {
      if (auto c = dest.close(); !c) finish_error = c.error();
    }
    if (finish_error) {
      dest = {};
      remove_quietly(temp);
      return failed("Copy failed: " + finish_error.message());
    }
    // The folder is flushed once the copy has its name (below): the temporary's own entry
    // need not survive a crash.

    // The source must not have changed while it was read.
    struct stat after {};
    // Matching hashes alone show that the copy equals what was read, not that the source held
    // still meanwhile. A file that grew during the loop, for instance, has a size other than the
    // bytes copied.
    const bool unchanged = ::fstat(source.fd(), &after) == 0 && same_source_state(before, after) &&
                           static_cast<uint64_t>(after.st_size) == copied;
    const auto expected = source_hash.hex();
    if (context_.hooks.before_read_back) context_.hooks.before_read_back(temp);
    const auto actual = read_back_hash(temp, buffer_.get(), context_.stop);
    if (context_.hooks.after_read_back) context_.hooks.after_read_back(temp);
    // A stop during the read back also yields no hash, so it is tested first; otherwise it would
    // be reported as a copy that differs.
    if (context_.stop.is_cancelled()) {
      remove_quietly(temp);
      return failed(backup_reason::kStopped);
    }
    if (!unchanged || !expected || !actual || *actual != *expected) {
      remove_quietly(temp);
      return failed(backup_reason::kNotIdentical);
    }

    // Name it: readable when possible, else opaque.
    auto named = place_copy(row, uuid, temp);
    if (!named) {
      remove_quietly(temp);
      return failed(std::move(named.error()));
    }
    const std::string& key = *named;
    // The folder is flushed after the rename and before the row is written, so that the name is on
    // disk when the row refers to it. A failed flush does not fail the row.
    const fs::path final_path = path_of_key(key);
    (void)fs_support::sync_dir(final_path.parent_path());

    return record(row, uuid, key, final_path, static_cast<int64_t>(copied));
  }

  // Renames the verified temporary to its name; answers the blob key.
  std::expected<std::string, std::string> place_copy(const BackupFileRow& row, const std::string& uuid,
                                                     const fs::path& temp) {
    if (!row.is_encrypted && is_portable_file_name(row.display_name)) {
      for (int n = 1; n <= kBackupNameTries; ++n) {
        const std::string candidate = numbered_name(row.display_name, n);
        // A number can push a name past 255 bytes: 253 bytes fit as they are, but " (2)" makes
        // 257. Higher numbers would not help, so the opaque name takes over.
        if (candidate.size() >= 256) break;
        const std::string key = endpoint_.key_prefix + candidate;
        auto taken = db_.with_connection(
            [&](sqlite::Connection& conn) { return key_taken(conn, endpoint_.endpoint_id, key); });
        if (!taken) return std::unexpected("Could not check the backup file name (" + taken.error().message + ").");
        // The table and the disk are both consulted. A key may be recorded while its file is gone,
        // and a file may exist that no row knows; the rename that refuses to replace catches the
        // second case and also a race between check and rename.
        if (*taken) continue;
        auto moved = fs_support::gate_rename_noreplace(temp, path_of_key(key));
        if (moved) return key;
        const auto e = moved.error();
        if (e == std::errc::file_exists) continue;
        // The destination does not accept this name, and another number would hardly change that,
        // so the opaque name is tried. Errors not listed here end the row.
        if (e == std::errc::invalid_argument || e == std::errc::filename_too_long || e == std::errc::illegal_byte_sequence) {
          break;
        }
        return std::unexpected("Could not create the backup file: " + e.message());
      }
    }
    // The opaque key is built from the new uuid and may lie in subfolders, so the parent is
    // created before the rename.
    const std::string key =
        endpoint_.key_prefix + backup_text_of(fs_support::shard_path(uuid, opaque_extension(row.disk_name, uuid)));
    const fs::path target = path_of_key(key);
    if (auto made = fs_support::create_parent_dir(target); !made) {
      return std::unexpected("Could not create the backup folder: " + made.error().message());
    }
    if (auto moved = fs_support::gate_rename_noreplace(temp, target); !moved) {
      return std::unexpected("Could not create the backup file: " + moved.error().message());
    }
    return key;
  }

  // Counts again inside the transaction, so two runs cannot both insert a copy of one resource on
  // this endpoint. A failed transaction deletes the named file, since no new row would point to
  // it.
  RowOutcome record(const BackupFileRow& row, const std::string& uuid, const std::string& key,
                    const fs::path& final_path, int64_t bytes) {
    const auto now = static_cast<int64_t>(util::now_ms());
    const Revision rev = next_revision();
    enum class Recorded { Inserted, AlreadyUnderKey, Elsewhere };
    auto done = db_.transaction([&](sqlite::Connection& conn) -> sqlite::Result<Recorded> {
      auto count = conn.prepare(
          "SELECT COUNT(*) FROM locations WHERE resource_id = ? AND endpoint_id = ? AND deleted_hlc IS NULL");
      if (!count) return std::unexpected(count.error());
      if (auto b = count->bind_all(row.resource_id, endpoint_.endpoint_id); !b) return std::unexpected(b.error());
      auto c = count->step();
      if (!c) return std::unexpected(c.error());
      const int64_t existing = *c ? count->column_int(0) : 0;
      count->reset();
      if (existing == 0) {
        auto id = insert_verified_copy(conn, uuid, endpoint_.endpoint_id, blob_key_file_name(key), key, rev, now,
                                       row.location_id);
        if (!id) return std::unexpected(id.error());
        return Recorded::Inserted;
      }
      auto taken = key_taken(conn, endpoint_.endpoint_id, key);
      if (!taken) return std::unexpected(taken.error());
      // If a row already owns this very key, the file at that path belongs to it and must stay,
      // and the result counts as copied. If the existing copy lies under a different key, the new
      // file is surplus and is deleted.
      return *taken ? Recorded::AlreadyUnderKey : Recorded::Elsewhere;
    });
    if (!done) {
      remove_quietly(final_path);
      return failed("Could not record the copy (" + done.error().message + ").");
    }
    if (*done == Recorded::Elsewhere) {
      remove_quietly(final_path);
      return skipped(backup_reason::kAlreadyThere);
    }
    return {RowOutcome::Kind::Copied, {}, bytes};
  }

  Database& db_;
  const BackupEndpoint& endpoint_;
  const BackupContext& context_;
  AlignedBuffer buffer_;
};

}  // namespace

std::string backup_temporary_name(std::string_view location_uuid) { return copy_in_progress_name(kTempPrefix, location_uuid); }

bool is_backup_temporary_name(std::string_view name) { return is_copy_in_progress_name(name, kTempPrefix); }

nlohmann::ordered_json serialize_media_backup_note(const MediaBackupNote& note) {
  nlohmann::ordered_json j;
  j["mediaId"] = note.media_id;
  j["name"] = note.name;
  j["reason"] = note.reason;
  return j;
}

nlohmann::ordered_json media_backup_report_json(const MediaBackupReport& report) {
  nlohmann::ordered_json copied = nlohmann::ordered_json::array();
  for (const auto& c : report.copied) {
    nlohmann::ordered_json j;
    j["mediaId"] = c.media_id;
    j["name"] = c.name;
    j["byteSize"] = c.byte_size;
    copied.push_back(std::move(j));
  }
  auto notes = [](const std::vector<MediaBackupNote>& list) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& n : list) out.push_back(serialize_media_backup_note(n));
    return out;
  };
  nlohmann::ordered_json j;
  j["endpointLabel"] = report.endpoint_label;
  j["copied"] = std::move(copied);
  j["skipped"] = notes(report.skipped);
  j["failures"] = notes(report.failures);
  return j;
}

void emit_backup_progress(const app_support::BusState& bus, uint64_t done, uint64_t total, uint64_t recorded) {
  emit_backup_progress(bus, app_support::BackupProgress{done, total, "backup", recorded});
}

void emit_backup_progress(const app_support::BusState& bus, app_support::BackupProgress progress) {
  app_support::publish_event(
      bus, app_support::WebviewEvent{app_support::WebviewEvent::BackupProgressChanged{std::move(progress)}});
}

std::vector<fs::path> remove_abandoned_backup_temporaries(const fs::path& folder) {
  return remove_abandoned_copies(folder, kTempPrefix);
}

// Fails as a whole when the folder is refused, cannot be registered or the blocking task breaks
// off. Trouble with single items lands in the report, so a successful return may still hold
// failures. An empty list of ids still registers the folder and clears its leftovers.
std::expected<MediaBackupReport, app_file::FileUtilError> backup_media_to_folder(Database& db,
                                                                                 std::span<const int64_t> media_ids,
                                                                                 const fs::path& folder,
                                                                                 const BackupContext& context) {
  // A folder that cannot take the copies is refused before it is registered.
  if (auto checked = check_destination_folder(folder, DestinationUse::Write, kBackupDestinationTexts); !checked) {
    return std::unexpected(checked.error());
  }
  auto endpoint = ensure_backup_endpoint(db, folder);
  if (!endpoint) return std::unexpected(endpoint.error());
  // What a run cut short (a killed process) left in the folder goes first.
  for (const auto& path :
       remove_abandoned_backup_temporaries(fs::path(endpoint->mount_path) / endpoint->key_prefix)) {
    KZ_INFO(kBackupLog, "[backup] removed the temporary file of an interrupted copy: {}", path.string());
  }
  MediaBackupReport report;
  report.endpoint_label = endpoint->label;
  const auto total = static_cast<uint64_t>(media_ids.size());
  // Captures by reference, which holds because both routes below finish the work before this
  // function goes on.
  auto work = [&] {
    BackupRun run(db, *endpoint, context);
    for (size_t i = 0; i < media_ids.size(); ++i) {
      // Sent before an item starts, so i counts the items finished so far: with three items the
      // values are 0, 1 and 2, and the closing event after the loop reports 3 of 3. The last
      // number counts copied files, so it can exceed the number of items.
      if (context.bus) emit_backup_progress(*context.bus, i, total, report.copied.size());
      run.back_up_item(media_ids[i], report);
    }
  };
  if (context.blocking) {
    auto joined = context.blocking->spawn_blocking(work).join();
    if (!joined) return std::unexpected(app_file::FileUtilError::other("backup stopped: " + joined.error()));
  } else {
    work();
  }
  // This closing event also follows a stopped run, because a stop does not leave the loop.
  if (context.bus) emit_backup_progress(*context.bus, total, total, report.copied.size());
  return report;
}

}  // namespace kz::media_lib
