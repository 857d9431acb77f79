#include "app-support/app_version.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "fs-support/file.hpp"
#include "fs-support/paths.hpp"
#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"
#include "util-common/json.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::app_support {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_support::upgrade";

std::string clean_version(std::string_view version) {
  std::string out;
  for (size_t i = 0; i < version.size();) {
    char32_t c = 0;
    size_t n = util::decode_utf8(version, i, c);
    if (n == 0) n = 1;  // a malformed byte counts as one character
    bool keep = n == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.');
    out += keep ? static_cast<char>(c) : '_';
    i += n;
  }
  return out;
}

// The name part as text, or `fallback` when it is missing or not valid UTF-8.
std::string name_part(const fs::path& part, std::string_view fallback) {
  std::string text = part.string();
  if (!text.empty() && text.front() == '.') text.erase(0, 1);  // extension() keeps the dot
  if (text.empty() || !util::is_valid_utf8(text)) return std::string(fallback);
  return text;
}

fs::path with_wal_suffix(const fs::path& path) {
  fs::path out = path;
  out += "-wal";
  return out;
}

// Copies `from` to the new file `to` (mode 0600) and flushes it to the device, so that a crash
// during the migration that follows cannot lose it. A copy that fails half-way is removed.
std::expected<void, std::string> copy_private(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(fs_support::last_os_error().message());
  fs_support::File source(in);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const auto error = fs_support::last_os_error();
    return std::unexpected(error == std::errc::file_exists ? std::string("already exists") : error.message());
  }
  fs_support::File target(out);
  auto fail = [&](std::error_code error) -> std::expected<void, std::string> {
    (void)target.close();
    std::error_code ec;
    fs::remove(to, ec);
    return std::unexpected(error.message());
  };
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    auto n = source.read_some(buffer);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto w = target.write_all(std::span(buffer.data(), *n)); !w) return fail(w.error());
  }
  if (auto synced = target.sync(); !synced) return fail(synced.error());
  if (auto closed = target.close(); !closed) return fail(closed.error());
  return {};
}

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Whether the two files hold the same bytes (false when either cannot be read).
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec_a;
  std::error_code ec_b;
  const auto size_a = fs::file_size(a, ec_a);
  const auto size_b = fs::file_size(b, ec_b);
  if (ec_a || ec_b || size_a != size_b) return false;
  const int fd_a = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_a < 0) return false;
  fs_support::File file_a(fd_a);
  const int fd_b = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_b < 0) return false;
  fs_support::File file_b(fd_b);
  std::vector<uint8_t> buf_a(1 << 20);
  std::vector<uint8_t> buf_b(1 << 20);
  for (;;) {
    auto n = file_a.read_some(buf_a);
    if (!n) return false;
    if (*n == 0) {
      auto rest = file_b.read_some(std::span(buf_b.data(), 1));
      return rest && *rest == 0;
    }
    size_t got = 0;
    while (got < *n) {
      auto m = file_b.read_some(std::span(buf_b.data() + got, *n - got));
      if (!m || *m == 0) return false;
      got += *m;
    }
    if (!std::equal(buf_a.begin(), buf_a.begin() + static_cast<std::ptrdiff_t>(*n), buf_b.begin())) return false;
  }
}

// A backup in the folder that already holds the database as it is now (its "-wal" companion
// alike, or both without one), or none. A start that fails before the version is recorded
// comes back to the same database: it is copied once, not once per attempt.
std::optional<fs::path> identical_backup(const UpgradePaths& paths) {
  auto listed = list_backup_files(paths.backup_dir);
  if (!listed) return std::nullopt;
  const fs::path wal = with_wal_suffix(paths.database_file);
  std::error_code ec;
  const bool has_wal = fs::exists(wal, ec);
  for (const fs::path& backup : *listed) {
    const fs::path backup_wal = with_wal_suffix(backup);
    if (fs::exists(backup_wal, ec) != has_wal) continue;
    if (!same_bytes(paths.database_file, backup)) continue;
    if (has_wal && !same_bytes(wal, backup_wal)) continue;
    return backup;
  }
  return std::nullopt;
}

// Keeps the five newest backups in the folder, whatever step made them.
void prune_backups(const fs::path& dir) {
  auto listed = list_backup_files(dir);
  if (!listed) {
    KZ_WARN(kTarget, "[upgrade] failed to prune old db backups: read backup dir: {}", listed.error());
    return;
  }
  struct Entry {
    fs::path path;
    std::optional<fs::file_time_type> mtime;
  };
  std::vector<Entry> entries;
  for (auto& p : *listed) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    entries.push_back({p, ec ? std::nullopt : std::optional(t)});
  }
  // Oldest first; entries whose time cannot be read count as the oldest.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (!a.mtime || !b.mtime) return !a.mtime && b.mtime;
    return *a.mtime < *b.mtime;
  });
  size_t remaining = entries.size();
  for (const Entry& e : entries) {
    if (remaining <= kKeptDatabaseBackups) break;
    const fs::path wal = with_wal_suffix(e.path);
    std::error_code ec;
    if (fs::exists(wal, ec)) {
      if (!fs::remove(wal, ec) && ec) {
        KZ_WARN(kTarget, "[upgrade] failed to delete old backup wal {}: {}", wal.string(), ec.message());
      }
    }
    ec.clear();
    if (!fs::remove(e.path, ec) && ec) {
      KZ_WARN(kTarget, "[upgrade] failed to delete old backup {}: {}", e.path.string(), ec.message());
    }
    --remaining;
  }
}

std::expected<PersistedAppVersion, std::string> decode_version(std::string_view text) {
  auto doc = util::parse_json_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("expected a JSON object"));
  auto version = doc->find("last_version");
  if (version == doc->end() || !version->is_string()) {
    return std::unexpected(std::string("\"last_version\" must be a string"));
  }
  auto at = doc->find("last_run_at_ms");
  if (at == doc->end() || !at->is_number_unsigned()) {
    return std::unexpected(std::string("\"last_run_at_ms\" must be an unsigned integer"));
  }
  return PersistedAppVersion{version->get<std::string>(), at->get<uint64_t>()};
}

}  // namespace

std::string database_backup_name(const fs::path& database_file, std::string_view from, std::string_view to,
                                 uint64_t ms) {
  const std::string stem = name_part(database_file.stem(), "data");
  const std::string ext = name_part(database_file.extension(), "db");
  return stem + "." + clean_version(from) + "-to-" + clean_version(to) + "." + std::to_string(ms) + "." + ext;
}

std::expected<std::vector<fs::path>, std::string> list_backup_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    std::error_code sec;
    if (!fs::is_regular_file(it->path(), sec)) continue;  // follows symbolic links
    const std::string name = it->path().filename().string();
    if (util::is_valid_utf8(name) && name.ends_with("-wal")) continue;
    out.push_back(it->path());
  }
  if (ec) return std::unexpected(ec.message());
  return out;
}

AppVersionLoad load_app_version(const fs::path& version_file) {
  auto text = fs_support::read_file_to_string(version_file);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return {AppVersionLoad::Kind::Missing, std::nullopt};
    KZ_WARN(kTarget, "failed to read {}: {}", version_file.string(), text.error().message());
    return {AppVersionLoad::Kind::Unusable, std::nullopt};
  }

  auto record = decode_version(*text);
  if (!record) {
    KZ_WARN(kTarget, "failed to parse {}: {}", version_file.string(), record.error());
    auto moved = fs_support::quarantine_file(version_file);
    if (moved) {
      KZ_WARN(kTarget, "corrupt version state moved to {}", moved->string());
    } else {
      KZ_WARN(kTarget, "failed to quarantine {}: {}", version_file.string(), moved.error().message());
    }
    return {AppVersionLoad::Kind::Unusable, std::nullopt};
  }
  return {AppVersionLoad::Kind::Loaded, std::move(*record)};
}

std::expected<UpgradePlan, std::string> prepare_app_upgrade(const UpgradePaths& paths, const AppVersionLoad& loaded,
                                                            std::string_view current) {
  UpgradePlan plan;
  plan.current = std::string(current);
  if (loaded.kind == AppVersionLoad::Kind::Loaded && loaded.record) plan.previous = loaded.record->last_version;

  // A database that is missing or empty (created but never written, as on a full disk) holds
  // nothing worth a copy.
  std::error_code ec;
  const auto db_size = fs::file_size(paths.database_file, ec);
  const bool db_exists = !ec && db_size > 0;

  if (!plan.previous) {
    // No usable record: a database that exists was written by some earlier version, so it is
    // copied before this version touches it (also when the version file is merely missing).
    if (db_exists) {
      auto backup = backup_database_before_migration(paths, "unknown", current);
      if (!backup) return std::unexpected(backup.error());
      if (loaded.kind == AppVersionLoad::Kind::Unusable) {
        KZ_WARN(kTarget, "[upgrade] version state unusable; db backed up defensively (? -> {}): {}", current,
                backup->string());
      } else {
        KZ_WARN(kTarget, "[upgrade] no version state recorded; db backed up defensively (? -> {}): {}", current,
                backup->string());
      }
      plan.backup = std::move(*backup);
    }
    return plan;
  }

  if (db_exists && *plan.previous != current) {
    auto backup = backup_database_before_migration(paths, *plan.previous, current);
    if (!backup) return std::unexpected(backup.error());
    KZ_INFO(kTarget, "[upgrade] db backed up before migration ({} -> {}): {}", *plan.previous, current,
            backup->string());
    plan.backup = std::move(*backup);
  }
  return plan;
}

std::expected<fs::path, std::string> backup_database_before_migration(const UpgradePaths& paths, std::string_view from,
                                                                      std::string_view to) {
  std::error_code ec;
  fs::create_directories(paths.backup_dir, ec);
  if (ec) return std::unexpected("failed to create backup dir: " + ec.message());
  // The copies are as private as the database itself.
  fs::permissions(paths.backup_dir, fs::perms::owner_all, ec);

  if (auto same = identical_backup(paths)) {
    // Marked as the newest, so that pruning keeps it as long as any copy is kept.
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(*same, now, ec);
    if (fs::exists(with_wal_suffix(*same), ec)) fs::last_write_time(with_wal_suffix(*same), now, ec);
    KZ_INFO(kTarget, "[upgrade] the db is unchanged since backup {}; no new copy made", same->string());
    return *same;
  }

  const fs::path backup = paths.backup_dir / database_backup_name(paths.database_file, from, to, util::now_ms_checked());
  if (auto copied = copy_private(paths.database_file, backup); !copied) {
    return std::unexpected("failed to copy db for backup: " + copied.error());
  }

  const fs::path wal = with_wal_suffix(paths.database_file);
  if (fs::exists(wal, ec)) {
    if (!backup.has_filename()) return std::unexpected(std::string("failed to derive wal backup path"));
    const fs::path wal_backup = with_wal_suffix(backup);
    if (auto copied = copy_private(wal, wal_backup); !copied) {
      fs::remove(backup, ec);  // a backup without its log is not one
      return std::unexpected("failed to copy db wal for backup: " + copied.error());
    }
  }
  sync_folder(paths.backup_dir);

  prune_backups(paths.backup_dir);
  return backup;
}

std::expected<void, std::string> record_app_version(const fs::path& version_file, std::string_view current) {
  std::error_code ec;
  if (version_file.has_parent_path()) {
    fs::create_directories(version_file.parent_path(), ec);
    if (ec) return std::unexpected("failed to create state dir: " + ec.message());
  }
  nlohmann::ordered_json doc;
  doc["last_version"] = std::string(current);
  doc["last_run_at_ms"] = util::now_ms_checked();
  std::string text;
  try {
    text = doc.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected("failed to serialize " + version_file.string() + ": " + e.what());
  }
  // Replaced whole: a unique temporary file, renamed over the old one; a reader never sees a
  // half-written file and concurrent writers never share a temporary file. A new version is
  // flushed to disk before and after the rename; when the file already names this version only
  // the time changes, and a crash that loses it leaves the same version recorded (or, at worst,
  // a damaged record, which the next start treats as unreadable).
  bool durable = true;
  if (auto old_text = fs_support::read_file_to_string(version_file)) {
    if (auto old = decode_version(*old_text); old && old->last_version == current) durable = false;
  }
  auto fail = [&](const fs::path& tmp, std::error_code error) -> std::expected<void, std::string> {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected("failed to write " + version_file.string() + ": " + error.message());
  };
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = fs_support::temp_sibling_path(version_file);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST && errno != EINTR) break;
  }
  if (fd < 0) return std::unexpected("failed to write " + version_file.string() + ": " + fs_support::last_os_error().message());
  fs_support::File file(fd);
  ::flock(fd, LOCK_EX | LOCK_NB);  // marks it as being written (see the start-up sweep)
  if (auto w = file.write_all(text); !w) return fail(tmp, w.error());
  if (durable) {
    if (auto synced = file.sync(); !synced) return fail(tmp, synced.error());
  }
  if (::rename(tmp.c_str(), version_file.c_str()) != 0) return fail(tmp, fs_support::last_os_error());
  (void)file.close();
  if (durable) sync_folder(version_file.has_parent_path() ? version_file.parent_path() : fs::path("."));
  return {};
}

}  // namespace kz::app_support
