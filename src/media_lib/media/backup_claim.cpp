#include "media_lib/media/backup_claim.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "fs-support/file_info.hpp"
#include "media_lib/location_sql.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/backup_destination.hpp"
#include "media_lib/media/backup_service.hpp"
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

std::string claim_text_of(const fs::path& p) { return util::to_utf8_lossy(p.native()); }

// The kernel's own file systems: what they show are no files of a user.
constexpr std::string_view kVirtualFileSystems[] = {
    "proc",     "sysfs",   "devtmpfs",  "devpts",     "cgroup",   "cgroup2", "securityfs", "debugfs",
    "tracefs",  "pstore",  "bpf",       "configfs",   "fusectl",  "mqueue",  "hugetlbfs",  "binfmt_misc",
    "efivarfs", "selinuxfs", "nsfs",    "rpc_pipefs", "autofs",
};

bool is_virtual_type(std::string_view type) {
  return std::find(std::begin(kVirtualFileSystems), std::end(kVirtualFileSystems), type) !=
         std::end(kVirtualFileSystems);
}

// The same file systems by their magic number, for a mount table that cannot be read (devtmpfs
// shares tmpfs's number and is known by the mount table only).
bool is_virtual_magic(uint64_t magic) {
  constexpr uint64_t kMagic[] = {
      0x9fa0,      // proc
      0x62656572,  // sysfs
      0x1cd1,      // devpts
      0x27e0eb,    // cgroup
      0x63677270,  // cgroup2
      0x73636673,  // securityfs
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x6165676c,  // pstore
      0xcafe4a11,  // bpf
      0x62656570,  // configfs
      0x65735543,  // fusectl
      0x19800202,  // mqueue
      0x958458f6,  // hugetlbfs
      0x42494e4d,  // binfmt_misc
      0xde5e81e4,  // efivarfs
      0xf97cff8c,  // selinuxfs
      0x6e736673,  // nsfs
      0x67596969,  // rpc_pipefs
      0x0187,      // autofs
  };
  return std::find(std::begin(kMagic), std::end(kMagic), magic) != std::end(kMagic);
}

// The devices of the virtual file systems mounted now, from the process's mount table.
std::set<dev_t> virtual_devices() {
  std::set<dev_t> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "<id> <parent> <major>:<minor> <root> <mount point> <options> [tags...] - <type> <source> <options>"
    std::istringstream fields(line);
    std::string id, parent, device;
    if (!(fields >> id >> parent >> device)) continue;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type;
    if (!(tail >> type) || !is_virtual_type(type)) continue;
    unsigned major_no = 0;
    unsigned minor_no = 0;
    if (std::sscanf(device.c_str(), "%u:%u", &major_no, &minor_no) == 2) out.insert(makedev(major_no, minor_no));
  }
  return out;
}

// Posts the progress at most every quarter second, and always when `last` is set.
class ClaimProgress {
 public:
  explicit ClaimProgress(const app_support::BusState* bus) : bus_(bus) {}
  void report(uint64_t done, uint64_t total, uint64_t claimed, bool last = false) {
    if (!bus_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!last && now < next_) return;
    next_ = now + std::chrono::milliseconds(250);
    emit_backup_progress(*bus_, app_support::BackupProgress{done, total, "claim", claimed});
  }

 private:
  const app_support::BusState* bus_;
  std::chrono::steady_clock::time_point next_{};
};

struct KnownCopy {
  int64_t location_id = 0;
  int64_t resource_id = 0;
};

// What the library records of one hash: the copy of the lowest id on another endpoint than the
// claim's (the one a file of that hash is claimed for), and whether the very file at `path` is
// one of its live copies: an item's own file, or a copy the library keeps.
struct HashCopies {
  std::optional<KnownCopy> elsewhere;
  bool path_is_own_file = false;
  bool path_is_kept_copy = false;
};

sqlite::Result<HashCopies> find_copies_of_hash(Database& db, int64_t endpoint_id, const std::string& hash,
                                               const std::string& path) {
  std::string sql = "SELECT l.id AS location_id, l.resource_id AS resource_id, l.endpoint_id AS endpoint_id, ";
  sql += PATH_EXPR;
  sql += " AS path, ";
  sql += primary_location_sql("l");
  sql += " AS own FROM locations l JOIN asset_resources r ON r.id = l.resource_id AND r.deleted_hlc IS NULL LEFT "
         "JOIN contents c ON c.id = r.content_id LEFT JOIN folders f ON f.id = l.folder_id LEFT JOIN "
         "endpoint_bindings b ON b.endpoint_id = l.endpoint_id AND b.installation_id = ";
  sql += local_installation_id_sql();
  sql += " WHERE l.deleted_hlc IS NULL AND (l.ciphertext_hash = ? OR c.hash = ?) ORDER BY l.id";
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<HashCopies> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(hash, hash); !b) return std::unexpected(b.error());
    HashCopies out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (!out.elsewhere && stmt->column_int(2) != endpoint_id) {
        out.elsewhere = KnownCopy{stmt->column_int(0), stmt->column_int(1)};
      }
      if (stmt->column_string(3) == path) {
        (stmt->column_int(4) != 0 ? out.path_is_own_file : out.path_is_kept_copy) = true;
      }
    }
    return out;
  });
}

}  // namespace

nlohmann::ordered_json media_claim_report_json(const MediaClaimReport& r) {
  nlohmann::ordered_json j;
  j["endpointLabel"] = r.endpoint_label;
  j["claimed"] = r.claimed;
  j["alreadyKnown"] = r.already_known;
  j["unmatched"] = r.unmatched;
  j["failures"] = r.failures;
  j["ownFiles"] = r.own_files;
  return j;
}

nlohmann::ordered_json plaintext_copies_json(const PlaintextCopies& c) {
  nlohmann::ordered_json j;
  j["count"] = c.count;
  j["devices"] = c.devices;
  return j;
}

ClaimWalk collect_claim_files(const fs::path& root, const ClaimContext& context, app_support::WalkStop* stop) {
  app_support::WalkStop own(context.stop);
  app_support::WalkStop& entries = stop ? *stop : own;
  ClaimWalk walk;
  const std::set<dev_t> virtual_devs = virtual_devices();
  auto is_virtual_folder = [&](const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    if (virtual_devs.contains(st.st_dev)) return true;
    struct statfs fs_info {};
    return ::statfs(dir.c_str(), &fs_info) == 0 && is_virtual_magic(static_cast<uint64_t>(fs_info.f_type));
  };
  ClaimProgress progress(context.bus);
  std::vector<fs::path> stack{root};
  const auto stopped = [&] {
    walk.stopped = true;
    walk.files.clear();
    return walk;
  };
  while (!stack.empty()) {
    if (entries.stopped()) return stopped();
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    if (is_virtual_folder(dir)) {
      KZ_DEBUG("media_lib::backup", "[backup] claim passes over a virtual file system at {}", claim_text_of(dir));
      continue;
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      if (!entries.next()) return stopped();
      std::error_code type_ec;
      const auto status = it->symlink_status(type_ec);
      if (type_ec) continue;
      if (fs::is_directory(status)) {
        stack.push_back(it->path());
      } else if (fs::is_regular_file(status)) {
        if (is_backup_temporary_name(it->path().filename().native())) continue;
        walk.files.push_back(it->path());
      }
    }
    // Nothing found yet is no report: 0 of 0 would read as a claim that has ended.
    if (!walk.files.empty()) progress.report(0, walk.files.size(), 0);
  }
  return walk;
}

std::expected<MediaClaimReport, app_file::FileUtilError> claim_backup_copies(Database& db, const fs::path& folder,
                                                                            const ClaimContext& context) {
  const auto stopped = [] {
    return std::unexpected(app_file::FileUtilError::other("the claim was stopped before it finished"));
  };
  // Claiming only reads: a folder on a read-only volume is claimed like any other.
  if (auto checked = check_destination_folder(folder, DestinationUse::Read, kBackupDestinationTexts); !checked) {
    return std::unexpected(checked.error());
  }
  auto endpoint = ensure_backup_endpoint(db, folder);
  if (!endpoint) return std::unexpected(endpoint.error());
  MediaClaimReport report;
  report.endpoint_label = endpoint->label;
  const fs::path mount(endpoint->mount_path);

  const ClaimWalk walk = collect_claim_files(mount / endpoint->key_prefix, context);
  if (walk.stopped) return stopped();
  const uint64_t total = walk.files.size();
  ClaimProgress progress(context.bus);
  progress.report(0, total, 0);
  uint64_t examined = 0;
  for (const fs::path& file : walk.files) {
    if (context.stop.is_cancelled()) return stopped();
    progress.report(examined++, total, static_cast<uint64_t>(report.claimed));
    const std::string shown = claim_text_of(file);
    // A large file is hashed a piece at a time, each piece after a look at the token.
    auto hash = fs_support::sha256_file(file, [&] { return context.stop.is_cancelled(); });
    if (context.stop.is_cancelled()) return stopped();
    if (!hash) {
      report.failures.push_back("Could not read " + shown + ".");
      continue;
    }
    auto copies = find_copies_of_hash(db, endpoint->endpoint_id, *hash, file.native());
    if (!copies) {
      report.failures.push_back("Lookup failed for " + shown + " (" + copies.error().message + ").");
      continue;
    }
    // A file the library records itself is no backup of anything and is never adopted as one:
    // an item's own file (in a folder of the library picked here) whatever else is recorded, a
    // copy the library keeps unless this place already holds a copy of its match.
    const auto recorded_file = [&] {
      ++report.unmatched;
      ++report.own_files;
    };
    if (copies->path_is_own_file) {
      recorded_file();
      continue;
    }
    if (!copies->elsewhere) {
      if (copies->path_is_kept_copy) {
        recorded_file();
      } else {
        ++report.unmatched;
      }
      continue;
    }
    const KnownCopy known = *copies->elsewhere;
    auto prefix = backup_key_prefix(file.parent_path(), mount);
    const std::string key = prefix ? *prefix + util::to_utf8_lossy(file.filename().native()) : std::string();

    // The count and the insert share one write transaction, so two claims (or a claim and a
    // backup) of one resource on this device record one copy.
    enum class Claimed { Inserted, AlreadyKnown, RecordedFile, OutsideMount };
    std::optional<std::string> count_error;
    const auto now = static_cast<int64_t>(util::now_ms());
    const Revision rev = next_revision();
    auto done = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<Claimed> {
      auto count = count_resource_locations_on_endpoint(conn, known.resource_id, endpoint->endpoint_id);
      if (!count) {
        count_error = count.error().message;
        return std::unexpected(count.error());
      }
      if (*count > 0) return Claimed::AlreadyKnown;
      if (copies->path_is_kept_copy) return Claimed::RecordedFile;
      if (!prefix) return Claimed::OutsideMount;
      auto id = insert_verified_copy(conn, util::new_uuid(), endpoint->endpoint_id, blob_key_file_name(key), key, rev,
                                     now, known.location_id);
      if (!id) return std::unexpected(id.error());
      return Claimed::Inserted;
    });
    if (!done) {
      if (count_error) {
        report.failures.push_back("Could not check this device (" + *count_error + ").");
      } else {
        report.failures.push_back("Could not record the copy (" + done.error().message + ").");
      }
      continue;
    }
    switch (*done) {
      case Claimed::Inserted: ++report.claimed; break;
      case Claimed::AlreadyKnown: ++report.already_known; break;
      case Claimed::RecordedFile: recorded_file(); break;
      case Claimed::OutsideMount: report.failures.push_back(prefix.error().message); break;
    }
  }
  progress.report(total, total, static_cast<uint64_t>(report.claimed), true);
  return report;
}

sqlite::Result<PlaintextCopies> plaintext_backup_copies(Database& db, int64_t media_id) {
  const std::string sql =
      "SELECT ep.label FROM asset_resources r JOIN locations l ON l.resource_id = r.id AND l.deleted_hlc IS NULL JOIN "
      "storage_endpoints ep ON ep.id = l.endpoint_id WHERE r.asset_id = ? AND r.deleted_hlc IS NULL AND "
      "l.crypto_scheme IS NULL AND NOT " +
      primary_location_sql("l");
  return db.with_connection([&](sqlite::Connection& conn) -> sqlite::Result<PlaintextCopies> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, media_id); !b) return std::unexpected(b.error());
    PlaintextCopies out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      ++out.count;
      out.devices.push_back(stmt->column_string(0));
    }
    std::sort(out.devices.begin(), out.devices.end());
    out.devices.erase(std::unique(out.devices.begin(), out.devices.end()), out.devices.end());
    return out;
  });
}

}  // namespace kz::media_lib
