/*
 * Copies library files into a destination folder, as plain bytes or decrypted from a vault. Both
 * public exports check the folder first, list the item's rows and hand each chosen row to
 * export_item_file, which settles whether the file can be read, what it is called and which of the
 * two routes it takes. The reason one file was not exported travels back as text and ends up in
 * the report, so the next file still gets its turn. The routes share the naming rule: pick a free
 * name, try to take it without replacing anything, and pick again if it was taken in between.
 */
#include "media_lib/media/export_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e-core/damaged_file.hpp"
#include "e2e-core/decrypt.hpp"
#include "media_lib/media/destination_folder.hpp"
#include "fs-support/paths.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/file_name.hpp"
#include "util-common/text.hpp"

namespace kz::media_lib {

namespace fs = std::filesystem;

namespace {

// Names tried when a destination is taken between choosing it and creating it.
constexpr int kExportNameTries = 1000;
// 1 MiB per read. This is also the step between two looks at the stop, so a larger buffer makes a
// cancelled copy end later.
constexpr size_t kExportBufferBytes = 1 << 20;
constexpr std::string_view kExportLog = "media_lib::export";

std::string export_text_of(const fs::path& p) { return util::to_utf8_lossy(p.native()); }

// Changes the bytes A to Z only, so the result does not depend on the locale and the bytes of
// multi-byte UTF-8 characters pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The name before any title is considered. An encrypted row takes the last part of its plaintext
// source path, so "/home/u/Videos/Trip.mov" gives "Trip.mov"; without a source path
// "sealed2.mov.kze" gives "sealed2.mov". An encrypted row with neither a source name nor the
// suffix keeps its file name, like a plain row.
std::string base_name(const AssetFileRow& row) {
  if (row.is_encrypted) {
    if (row.plaintext_source_path && !row.plaintext_source_path->empty()) {
      if (auto name = util::final_file_name(fs::path(*row.plaintext_source_path))) return *name;
    }
    // A doubled suffix loses one ".kze" only.
    if (auto stripped = util::strip_str_suffix(row.file_name, ".kze")) return std::string(*stripped);
  }
  return row.file_name;
}

// Trims before judging, so "  Beach  " comes back as "Beach". An absent or blank title, or one
// that cannot be a single file name such as "a/b", gives nothing, and the caller moves on to its
// next source.
std::optional<std::string> usable_title(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  const std::string_view t = util::trim(*title);
  if (t.empty() || util::classify_file_name_segment(t) != util::kSegmentUsable) return std::nullopt;
  return std::string(t);
}

// The hidden name a plain copy grows under in the export folder.
constexpr std::string_view kExportCopyPrefix = ".kz-export-";

// Copies the rest of `in_fd` into the copy and flushes it; answers the bytes copied. Ends
// (operation_canceled) once `stop` fires.
std::expected<uint64_t, std::error_code> copy_into(int in_fd, fs_support::File& out,
                                                   const app_support::CancellationToken& stop) {
  std::vector<uint8_t> buffer(kExportBufferBytes);
  uint64_t copied = 0;
  for (;;) {
    // Asked before the first read too, so a stop that fired while the copy was being created ends
    // it with no byte written.
    if (stop.is_cancelled()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    const ssize_t n = ::read(in_fd, buffer.data(), buffer.size());
    // A signal can interrupt a read that moved no data. The retry goes back through the stop
    // check, so a signal that also fires the stop ends the copy there.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fs_support::last_os_error());
    if (n == 0) break;
    if (auto w = out.write_all(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n))); !w) {
      return std::unexpected(w.error());
    }
    copied += static_cast<uint64_t>(n);
  }
  // A write error may surface only at the flush or the close, so both have to succeed before the
  // count is returned and the caller may give the copy its name.
  if (auto s = out.sync(); !s) return std::unexpected(s.error());
  if (auto c = out.close(); !c) return std::unexpected(c.error());
  return copied;
}

// A plain copy: written whole under a hidden name of its own, then renamed to the first free
// name, so that a copy cut short (a kill, a full disk, a source that changed while it was read)
// never shows under a name. The hidden file of a killed run is removed by the next export into
// the folder.
std::expected<std::string, std::string> export_plain_copy(fs_support::File& in, const fs::path& folder,
                                                          const std::string& name, const std::string& fallback,
                                                          const app_support::CancellationToken& stop) {
  auto copy_failed = [](const std::error_code& e) { return std::unexpected("Copy failed: " + e.message()); };
  struct stat before {};
  // The source's state is taken before the first byte is read, to be compared after the last one.
  // The seek matters because read continues from the descriptor's current offset, and a copy begun
  // further in would be short.
  if (::fstat(in.fd(), &before) != 0 || ::lseek(in.fd(), 0, SEEK_SET) < 0) return copy_failed(fs_support::last_os_error());
  auto copy = begin_copy(folder, kExportCopyPrefix, util::new_uuid());
  if (!copy) return copy_failed(copy.error());
  // Lets go of the file handle, then removes the hidden file. Each failure after begin_copy has to
  // pass through here, or the hidden file stays in the folder until a later export clears it.
  // After a successful rename there is nothing left under copy->path to remove.
  auto give_up = [&] {
    copy->file = {};
    (void)fs_support::gate_remove_file_if_exists(copy->path);
  };
  (void)::fchmod(copy->file.fd(), before.st_mode & 0777);
  auto copied = copy_into(in.fd(), copy->file, stop);
  if (!copied) {
    give_up();
    // A stop gets the fixed sentence instead of "Copy failed: ...", so a file cut short reads the
    // same in the report as one never begun.
    if (copied.error() == std::errc::operation_canceled) return std::unexpected(std::string(export_reason::kStopped));
    return copy_failed(copied.error());
  }
  struct stat after {};
  // The byte count is a second check beside the state: if 150000 bytes were read from a source
  // whose size is now 200000, the copy is dropped even when the two states agree.
  if (::fstat(in.fd(), &after) != 0 || !same_source_state(before, after) ||
      *copied != static_cast<uint64_t>(after.st_size)) {
    give_up();
    return std::unexpected(std::string(export_reason::kChanged));
  }
  // unique_path can only tell which name is free at that moment; the rename that refuses to
  // replace settles the race. With "Holiday.JPG" taken the name becomes "Holiday (1).JPG". The
  // limit turns an endless run of lost races into an error.
  for (int attempt = 0; attempt < kExportNameTries; ++attempt) {
    const fs::path dest = fs_support::unique_path(folder / name, fallback);
    auto named = fs_support::gate_rename_noreplace(copy->path, dest);
    if (!named && named.error() == std::errc::file_exists) continue;  // a name taken meanwhile: the next free one
    // Another name would not cure any other rename error, so it ends the export of this file at
    // once.
    if (!named) {
      give_up();
      return copy_failed(named.error());
    }
    (void)fs_support::sync_dir(folder);  // the copy is whole under its name either way
    return export_text_of(dest);
  }
  give_up();
  return copy_failed(std::make_error_code(std::errc::file_exists));
}

}  // namespace

// ordered_json keeps the order of insertion, so "exported" comes before "failures" in the text.
// Both start as explicit arrays, which makes an empty list come out as [] and not as null.
nlohmann::ordered_json media_export_report_json(const MediaExportReport& report) {
  nlohmann::ordered_json exported = nlohmann::ordered_json::array();
  for (const auto& p : report.exported) exported.push_back(p);
  nlohmann::ordered_json failures = nlohmann::ordered_json::array();
  for (const auto& f : report.failures) {
    nlohmann::ordered_json j;
    j["mediaId"] = f.media_id;
    j["name"] = f.name;
    j["reason"] = f.reason;
    failures.push_back(std::move(j));
  }
  nlohmann::ordered_json j;
  j["exported"] = std::move(exported);
  j["failures"] = std::move(failures);
  return j;
}

// An empty answer is not an error: plain files export without a session, and an encrypted one is
// then reported as locked.
std::optional<e2e_core::VaultSession> find_export_session(e2e_core::SessionStore& sessions,
                                                          const std::optional<std::string>& session_id) {
  if (!session_id) return std::nullopt;
  return sessions.get_session(*session_id);
}

// The resource's title goes before the item's, and the base name stands when neither is usable. A
// title replaces the stem only: "Holiday" on "IMG_0001.JPG" gives "Holiday.JPG".
std::string export_file_name(const AssetFileRow& row) {
  const std::string base = base_name(row);
  const std::string lower = ascii_lower(base);
  // With the title "Film", "Movie.EN.SRT" would become "Film.SRT" and lose its "EN", so subtitles
  // skip the titles. The lowered copy serves the comparison only; the name keeps its own case.
  if (lower.ends_with(".srt") || lower.ends_with(".vtt")) return base;
  auto title = usable_title(row.title);
  if (!title) title = usable_title(row.asset_title);
  if (!title) return base;
  // Only the last extension is carried over, so "clip.mp4.kze" yields ".kze". A base name ending
  // in a dot has the extension ".", which is dropped so that the title does not end in a bare dot.
  const fs::path ext = fs::path(base).extension();
  return ext.empty() || ext == "." ? *title : *title + ext.string();
}

// The order of the checks decides the reason given: disk first, then the file, then the vault. An
// encrypted file that is gone is therefore reported as missing even while the vault is locked.
std::expected<std::string, std::string> export_item_file(Database& db, const AssetFileRow& row, const fs::path& folder,
                                                         const std::optional<e2e_core::VaultSession>& session,
                                                         const app_support::CancellationToken& stop) {
  // Another disk may sit where the item's own disk was: its file is not this item's.
  if (!copy_endpoint_here(row))
    return std::unexpected(std::string(copy_elsewhere(row) ? export_reason::kElsewhere : export_reason::kOffline));
  // Passing an error code keeps the filesystem queries below from throwing; a query that fails
  // counts as no regular file.
  std::error_code ec;
  // A plain copy is read through the one road to an item's file: one refused there (a link, a
  // mount, a place outside the folder imported) is missing.
  std::optional<OpenedItemFile> plain;
  if (!row.is_encrypted) {
    auto opened = open_item_file(db, row.location_id);
    if (!opened) return std::unexpected(std::string(export_reason::kMissing));
    plain.emplace(std::move(*opened));
  } else if (!fs::is_regular_file(fs::path(row.path), ec)) {
    return std::unexpected(std::string(export_reason::kMissing));
  }
  // From here on an encrypted row has a session, which the decryption below dereferences without
  // asking again.
  if (row.is_encrypted && !session) return std::unexpected(std::string(export_reason::kLocked));
  const std::string name = export_file_name(row);
  const std::string fallback = "media-" + std::to_string(row.asset_id);

  if (!row.is_encrypted) return export_plain_copy(plain->file, folder, name, fallback, stop);
  // Unlike a plain copy, the decryption is given the final name itself, so a lost race shows up as
  // an error of decrypt_file instead of a failed rename.
  for (int attempt = 0; attempt < kExportNameTries; ++attempt) {
    const fs::path dest = fs_support::unique_path(folder / name, fallback);
    e2e_core::DecryptFileRequest request{session->id, row.path, export_text_of(dest)};
    auto done = e2e_core::decrypt_file(session->vault_id, session->vault_key.span(), request);
    if (done) return export_text_of(dest);
    // A name taken meanwhile: the next free one.
    if (fs::exists(fs::symlink_status(dest, ec)) && done.error().find("exists") != std::string::npos) continue;
    return std::unexpected(e2e_core::reader_error_sentence(done.error(), "exported"));
  }
  return std::unexpected("Copy failed: " + std::make_error_code(std::errc::file_exists).message());
}

namespace {

// The folder must take the copies; what an export into it cut short (a killed process) goes
// first.
std::expected<void, app_file::FileUtilError> check_folder(const fs::path& folder) {
  // The check goes before the clean-up, so nothing is removed from a folder that is refused. The
  // clean-up looks for the same prefix that export_plain_copy gives its hidden files; the two must
  // stay in step.
  if (auto ok = check_destination_folder(folder, DestinationUse::Write, kExportDestinationTexts); !ok) return ok;
  for (const auto& path : remove_abandoned_copies(folder, kExportCopyPrefix)) {
    KZ_INFO(kExportLog, "[export] removed the unfinished copy of an interrupted export: {}", export_text_of(path));
  }
  return {};
}

}  // namespace

std::expected<MediaExportReport, app_file::FileUtilError> export_media_copies(
    Database& db, std::span<const int64_t> media_ids, const fs::path& folder,
    const std::optional<e2e_core::VaultSession>& session, const app_support::CancellationToken& stop) {
  // A refused folder is the one error this function returns; whatever goes wrong later becomes a
  // failure in the report.
  if (auto ok = check_folder(folder); !ok) return std::unexpected(ok.error());
  MediaExportReport report;
  for (const int64_t id : media_ids) {
    if (stop.is_cancelled()) {
      // Goes on to the next id instead of leaving the loop, so each item not reached has its own
      // entry. The name is empty because the item's rows have not been read.
      report.failures.push_back({id, "", std::string(export_reason::kStopped)});
      continue;
    }
    auto rows = list_item_files(db, id);
    if (!rows) {
      report.failures.push_back({id, "", "This item is no longer in the library (" + rows.error().message + ")."});
      continue;
    }
    if (rows->empty()) {
      report.failures.push_back({id, "", std::string(export_reason::kGone)});
      continue;
    }
    for (const auto& row : *rows) {
      // Asked again for each file because one item can have several. A decryption is not handed
      // the stop, so it runs to its own end and the stop takes effect before the next file.
      auto done = stop.is_cancelled() ? std::unexpected(std::string(export_reason::kStopped))
                                      : export_item_file(db, row, folder, session, stop);
      if (done) {
        report.exported.push_back(std::move(*done));
      } else {
        report.failures.push_back({row.asset_id, row.file_name, std::move(done.error())});
      }
    }
  }
  return report;
}

// With a single file asked for, a failed query or a resource that is not on the item ends the call
// with an error. Only a failure of export_item_file itself goes into the report.
std::expected<MediaExportReport, app_file::FileUtilError> export_media_resource(
    Database& db, int64_t media_id, int64_t resource_id, const fs::path& folder,
    const std::optional<e2e_core::VaultSession>& session, const app_support::CancellationToken& stop) {
  if (auto ok = check_folder(folder); !ok) return std::unexpected(ok.error());
  auto rows = list_item_files(db, media_id);
  if (!rows) return std::unexpected(app_file::FileUtilError::db(rows.error()));
  // Points into rows, which must stay alive and unchanged until the report is built.
  const AssetFileRow* row = nullptr;
  for (const auto& r : *rows) {
    if (r.resource_id == resource_id) {
      row = &r;
      break;
    }
  }
  if (!row) return std::unexpected(app_file::FileUtilError::invalid_input(std::string(export_reason::kNotOnItem)));
  MediaExportReport report;
  auto done = export_item_file(db, *row, folder, session, stop);
  if (done) {
    report.exported.push_back(std::move(*done));
  } else {
    report.failures.push_back({media_id, row->file_name, std::move(done.error())});
  }
  return report;
}

}  // namespace kz::media_lib
