/*
 * Swaps a file for a new version and then brings the library's rows in line. replace_file_in_place
 * works by names inside a held folder: it places and probes the new file, checks that the
 * original's name still holds the opened file, trashes the original and renames the new file to
 * the freed name. The facts it answers are the input of record_in_place_rewrite, which updates the
 * copies in one transaction. RewriteLock keeps a process-wide set of file keys; neither function
 * takes it, so holding it across both is up to the caller.
 */
#include "subtitle_tools/rewrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "fs-support/write_gate.hpp"
#include "media_lib/content/content_dao.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/sync/revision.hpp"
#include "observability/log.hpp"
#include "platform/system_trash.hpp"
#include "subtitle_tools/source.hpp"
#include "util-common/time.hpp"

namespace kz::subtitle_tools {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRewriteTarget = "kelmo_zib_lib::subtitles";

std::mutex g_rewrites_mutex;
// Built on first use. Both users, try_acquire and the destructor, hold g_rewrites_mutex while they
// touch the set.
std::set<std::string>& rewrites() {
  static std::set<std::string> files;
  return files;
}

// The same file under any spelling of its path.
std::string file_key(const fs::path& file) {
  std::error_code ec;
  // The weak form resolves links and dots in the part that exists and accepts a missing tail. On
  // an error the purely textual form serves as the key.
  fs::path canonical = fs::weakly_canonical(file, ec);
  return (ec ? file.lexically_normal() : canonical).string();
}

// A failed removal is only logged, so the caller can still return the error that made it give up.
void remove_placed(const SourcePlace& place, const fs::path& placed) {
  if (auto removed = fs_support::gate_remove_file_if_exists_at({place.folder.fd(), placed.filename(), placed}); !removed) {
    KZ_WARN(kRewriteTarget, "[subtitle-rewrite] could not remove the new file path={} error={}", placed.string(),
            removed.error().message());
  }
}

}  // namespace

std::optional<RewriteLock> RewriteLock::try_acquire(const fs::path& file) {
  std::string key = file_key(file);
  std::lock_guard lock(g_rewrites_mutex);
  // insert reports false for a key already present. The refused caller gets no lock object, so
  // nothing of its can erase the holder's key.
  if (!rewrites().insert(key).second) return std::nullopt;
  return RewriteLock(std::move(key));
}

RewriteLock& RewriteLock::operator=(RewriteLock&& other) noexcept {
  if (this != &other) {
    // The old key moves into `released`, whose destructor frees it at the end of this block, after
    // the other key has been taken over.
    RewriteLock released(std::move(*this));
    key_ = std::exchange(other.key_, std::string());
  }
  return *this;
}

RewriteLock::~RewriteLock() {
  // An empty key marks a moved-from lock, which owns no entry in the set.
  if (key_.empty()) return;
  std::lock_guard lock(g_rewrites_mutex);
  rewrites().erase(key_);
}

std::expected<media_lib::FileMapping, std::string> replace_file_in_place(const SourcePlace& original,
                                                                         const fs::path& new_file,
                                                                         platform::SystemTrash& trash) {
  auto placed = place_next_to_original(original, new_file);
  if (!placed) return std::unexpected(placed.error());
  const int folder = original.folder.fd();
  // The new file is read as the very file placed: a link put at its name is never followed.
  const int placed_fd = ::openat(folder, placed->filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (placed_fd < 0) {
    const auto error = fs_support::last_os_error();
    remove_placed(original, *placed);
    return std::unexpected("couldn't read the new file: " + error.message());
  }
  // Owns the descriptor on every return below and keeps it open for the probe, which reads through
  // /proc/self/fd instead of looking the name up again.
  const fs_support::File held(placed_fd);
  auto facts = media_lib::probe_new_file("/proc/self/fd/" + std::to_string(placed_fd));
  if (!facts) {
    remove_placed(original, *placed);
    return std::unexpected("couldn't read the new file: " + facts.error().message);
  }
  // record_in_place_rewrite dereferences the hash without a test, so a file without one is turned
  // down here, while the original is still in place.
  if (!facts->content_hash) {
    remove_placed(original, *placed);
    return std::unexpected(std::string("couldn't read the new file's contents"));
  }
  // Only the file that was opened is sent to the trash, from the folder held open.
  struct stat st {};
  if (::fstatat(folder, original.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != original.device ||
      st.st_ino != original.inode) {
    remove_placed(original, *placed);
    return std::unexpected("the original at " + original.path().string() +
                           " is no longer the file that was opened, so nothing was changed");
  }
  // The steps that can fail without touching the original all come before this one. From here on
  // its name is free.
  if (auto trashed = trash.trash_in_folder(folder, original.folder_path, original.name); !trashed) {
    remove_placed(original, *placed);
    return std::unexpected("couldn't move the original to the Trash, so nothing was changed: " + trashed.error().message);
  }
  // The rename refuses to overwrite, so a file that took the name meanwhile is kept. On failure
  // the placed file stays, because it is then the version left in the folder.
  if (auto renamed = fs_support::gate_rename_noreplace_at({folder, placed->filename(), *placed},
                                                          {folder, original.name, original.path()});
      !renamed) {
    return std::unexpected("the original is in the Trash, but the new file couldn't take its name (" + placed->string() +
                           "): " + renamed.error().message());
  }
  // The probe was given the /proc path, so the lasting path and name are filled in here.
  facts->path = original.path();
  facts->file_name = original.name.string();
  return std::move(*facts);
}

std::expected<std::vector<int64_t>, app_file::ApiError> record_in_place_rewrite(media_lib::Database& db,
                                                                                const media_lib::AssetFileRow& row,
                                                                                const media_lib::FileMapping& facts) {
  // Revision and time are taken once, so the rows of all copies carry the same stamp.
  const media_lib::Revision rev = media_lib::next_revision();
  const auto now = static_cast<int64_t>(util::now_ms());
  const std::string installation = media_lib::local_installation_id();
  std::vector<int64_t> items;
  auto done = db.transaction([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    // Emptied at the start so that ids from an earlier run of this body could not end up in the
    // answer.
    items.clear();
    // The picked copy goes in first; the loop below skips its location, so it isn't updated twice.
    std::vector<media_lib::SharedFileLocation> copies{{row.location_id, row.resource_id}};
    auto shared = media_lib::list_shared_file_locations(conn, row.location_id);
    if (!shared) return std::unexpected(shared.error());
    for (const auto& s : *shared) {
      if (s.location_id != row.location_id) copies.push_back(s);
    }
    media_lib::ContentFacts content;
    content.hash = *facts.content_hash;
    content.byte_size = facts.byte_size;
    content.mime_code = facts.mime_code;
    content.file_type = facts.file_type;
    content.captured_at_ms = facts.captured_at_ms;
    content.probe = facts.media;
    content.capture = facts.capture;
    // Must come before the loop: the asset_resources update finds the content id by this hash, and
    // without the row the subquery would give NULL.
    if (auto up = media_lib::upsert_public_content(conn, content); !up) return up;
    for (const auto& copy : copies) {
      auto location = conn.prepare("UPDATE locations SET byte_size = ?, last_modified_ms = ?, updated_at_ms = ? WHERE id = ?");
      if (!location) return std::unexpected(location.error());
      if (auto b = location->bind_all(facts.byte_size, facts.modified_at_ms, now, copy.location_id); !b) return b;
      if (auto r = location->run(); !r) return r;
      // One observation is kept per location and installation: a first sighting inserts it, a
      // later one overwrites it with the new device and inode.
      auto observed = conn.prepare(
          "INSERT INTO location_observations (location_id, installation_id, availability, device_id, inode, "
          "observed_at_ms) VALUES (?, ?, 'online', ?, ?, ?) ON CONFLICT(location_id, installation_id) DO UPDATE SET "
          "availability = 'online', device_id = excluded.device_id, inode = excluded.inode, observed_at_ms = "
          "excluded.observed_at_ms");
      if (!observed) return std::unexpected(observed.error());
      if (auto b = observed->bind_all(copy.location_id, installation, facts.device_id, facts.inode, now); !b) return b;
      if (auto r = observed->run(); !r) return r;
      auto resource = conn.prepare(
          "UPDATE asset_resources SET content_id = (SELECT id FROM contents WHERE scope_tag = "
          "X'00000000000000000000000000000000' AND hash = ?), revision_hlc = ?, revision_actor_id = ?, updated_at_ms = "
          "? WHERE id = ?");
      if (!resource) return std::unexpected(resource.error());
      if (auto b = resource->bind_all(*facts.content_hash, rev.hlc, rev.actor_id, now, copy.resource_id); !b) return b;
      if (auto r = resource->run(); !r) return r;
      auto host = media_lib::get_resource_host(conn, copy.resource_id);
      if (!host) return std::unexpected(host.error());
      // Several copies can belong to one asset, so its id is added once. A resource without a host
      // is still updated but adds no id.
      if (*host && std::find(items.begin(), items.end(), (*host)->asset_id) == items.end()) {
        items.push_back((*host)->asset_id);
      }
    }
    return {};
  });
  // The swap on disk happened before this call and is not undone here, so the message has to tell
  // the user where the original is.
  if (!done) {
    return std::unexpected(internal_error("the file was changed, but the library couldn't record it: " +
                                          done.error().message + ". The original is in the Trash."));
  }
  return items;
}

}  // namespace kz::subtitle_tools
