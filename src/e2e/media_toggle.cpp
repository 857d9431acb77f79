/*
 * Switches the files of a media item between plaintext and vault-encrypted form. A toggle claims
 * the media id for the process, finds the session and takes the item's files one by one, leaving
 * those already in the wanted form. For each it writes the new file, points the database rows at
 * it, and only then removes the old one if it is due to go. A work note on disk and the cleanup
 * queue carry a removal that could not be finished over to later. The functions near the end prune
 * vault folders that such removals leave empty.
 */
#include "e2e/media_toggle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "e2e-core/damaged_file.hpp"
#include "e2e-core/decrypt.hpp"
#include "e2e-core/encrypt.hpp"
#include "e2e-core/preview.hpp"
#include "e2e/cover_conversion.hpp"
#include "e2e/sealed_covers.hpp"
#include "e2e/toggle_rows.hpp"
#include "e2e/toggle_work.hpp"
#include "fs-support/file_info.hpp"
#include "fs-support/paths.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/content/content_store.hpp"
#include "media_lib/folder/folder_dao.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "media_lib/media/other_paths.hpp"
#include "monitoring/journal.hpp"
#include "observability/log.hpp"
#include "util-common/file_name.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"

namespace kz::e2e {

namespace fs = std::filesystem;
using e2e_core::fail;
using e2e_core::Result;
using media_lib::AssetFileRow;
using media_lib::MediaItem;

namespace {

constexpr std::string_view kToggleLog = "e2e::toggle";
constexpr std::string_view kToggledKind = "media_encryption_toggled";

// The media ids whose toggle is running, for the whole process.
class ToggleGuard {
 public:
  // Claims the id or fails at once instead of waiting: while one toggle of media 7 runs, a second
  // gets the error, and media 8 can go ahead. The mutex is held just for the access to the set,
  // not for the length of the toggle.
  static Result<ToggleGuard> take(int64_t media_id) {
    std::lock_guard lock(mutex());
    if (!running().insert(media_id).second) {
      return fail("encryption toggle already in progress for media " + std::to_string(media_id));
    }
    return ToggleGuard(media_id);
  }
  // The moved-from guard has to lose its id. Otherwise its destructor would release the claim
  // while the toggle is still running under the new guard.
  ToggleGuard(ToggleGuard&& other) noexcept : media_id_(std::exchange(other.media_id_, std::nullopt)) {}
  ToggleGuard(const ToggleGuard&) = delete;
  ToggleGuard& operator=(const ToggleGuard&) = delete;
  ToggleGuard& operator=(ToggleGuard&&) = delete;
  ~ToggleGuard() {
    if (!media_id_) return;
    std::lock_guard lock(mutex());
    running().erase(*media_id_);
  }

 private:
  explicit ToggleGuard(int64_t id) : media_id_(id) {}
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<int64_t>& running() {
    static std::set<int64_t> s;
    return s;
  }
  std::optional<int64_t> media_id_;
};

// Blanks inside the text stay: for " a b " first is 1 and last is 3, so three characters, "a b",
// are copied. Text made of blanks alone gives an empty string.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

monitoring::JournalEvent toggle_event(monitoring::JournalStatus status, const e2e_core::VaultSession& session,
                                      int64_t media_id) {
  auto event = monitoring::journal_event_new(kToggledKind, std::move(status), util::new_uuid_simple());
  event.vault_id = session.vault_id;
  event.media_id = media_id;
  return event;
}

// The error_code overload turns a path that cannot be examined into false instead of an exception.
// Links are followed.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A single usable file-name segment, or none.
std::optional<std::string> usable_name(std::optional<std::string> name) {
  if (!name) return std::nullopt;
  std::string t = trim(*name);
  if (t.empty() || util::classify_file_name_segment(t) != util::kSegmentUsable) return std::nullopt;
  return t;
}

// The paths are filled from the file before and after the step; the caller uses those of the
// primary file for the journal.
struct StepResult {
  SourceOutcome outcome = SourceOutcome::Retained;
  MediaItem medium;
  std::string old_path;
  std::string new_path;
};

// storage_kind is "vault" after encryption and "reference" after decryption, or "managed" once the
// decrypted file has been adopted into the content store.
struct NewFile {
  std::string path;
  std::string storage_kind;
  // The step's note, kept until the rows name the new file (or the step gave it up).
  ToggleWorkNote note;
};

// Carries out the file steps of one toggle call. It keeps references to the environment, session
// and request, so all three must outlive it.
class Toggle {
 public:
  Toggle(const ToggleEnv& env, const e2e_core::VaultSession& session, const ToggleMediaEncryptionRequest& request)
      : env_(env), session_(session), request_(request), direction_(request.encrypt ? "encrypted" : "decrypted") {}

  // Copies whose file another item reaches by another path: their source stays where it is.
  void keep_sources_of(std::set<int64_t> location_ids) { reached_elsewhere_ = std::move(location_ids); }

  // Goes from writing the output, through noting a due source removal and rewriting the rows, to
  // covers and disposal. Until the rows name the output the source is still the file in use, so a
  // failure up to that point tries to remove the output and leaves the source alone. After the
  // commit it is the other way round: the output has to stay.
  Result<StepResult> file_step(const AssetFileRow& file) {
    // A plaintext copy is sealed into the vault only when the one road to an item's file opens
    // it: never a file a row points at outside the person's folders, through a link or a mount.
    // What is sealed is read of the very file opened, whatever lies at its path meanwhile.
    std::optional<media_lib::OpenedItemFile> plain;
    if (request_.encrypt) {
      if (auto opened = media_lib::open_item_file(env_.db, file.location_id)) plain = std::move(*opened);
    }
    // Encryption relies on the handle opened above; decryption checks just that a regular file
    // lies at the path.
    if (request_.encrypt ? !plain : !regular_file(file.path)) {
      record(toggle_event(monitoring::JournalStatus::failure(), session_, request_.media_id)
                 .with_source_path(file.path)
                 .with_message("media file does not exist"));
      return fail("media file does not exist");
    }
    // For a file managed by the content store the request's choices do not apply. Even if the
    // request names another location and handling, the sealed copy goes to "app_data" and the
    // source is kept, since dispose leaves managed files to the store.
    const bool managed = file.storage_kind == "managed";
    const std::string location = managed ? "app_data" : request_.location;
    const std::string handling = managed ? "keep_source" : request_.source_handling;

    auto written = request_.encrypt ? encrypt_one(file, location, *plain) : decrypt_one(file);
    if (!written) return fail(written.error());

    ToggledFile change;
    change.new_path = written->path;
    change.storage_kind = written->storage_kind;
    change.encrypting = request_.encrypt;
    if (request_.encrypt) {
      const auto tag = e2e_core::scope_tag_for_key(session_.vault_key.span());
      // Copies no more bytes than the shorter of the two holds, so neither the tag nor the field
      // is overrun.
      std::copy_n(tag.begin(), std::min(tag.size(), change.scope_tag.size()), change.scope_tag.begin());
      change.crypto_location = location;
      change.source_handling = handling;
      change.original_format_code = file.mime_type;
    } else {
      // Encryption stored the plaintext's format code, and decryption passes it on. A row without
      // one falls back to its current mime_type.
      change.original_format_code = file.original_format_code ? file.original_format_code : file.mime_type;
    }
    // Once the rows name the new file the source is due to go: that is on disk before they do,
    // so that a kill from the commit on leaves its removal to the next start.
    const bool source_goes = source_is_disposed_of(file, *written, handling);
    if (source_goes) {
      if (auto noted = written->note.source_goes_once_named(written->path); !noted) {
        const std::string error = noted.error().message();
        // The rows still name the source here, so the output can go. The note is finished only
        // when that removal worked; otherwise it stays as the record of the file left behind.
        if (auto removed = fs_support::gate_remove_file_if_exists(written->path); !removed) {
          KZ_WARN(kToggleLog, "failed to remove the {} output {} after the source's removal could not be noted: {}",
                  direction_, written->path, removed.error().message());
        } else {
          written->note.finish();
        }
        record(toggle_event(monitoring::JournalStatus::failure(), session_, request_.media_id)
                   .with_source_path(file.path)
                   .with_target_path(written->path)
                   .with_message("the removal of the source could not be noted after file was " + direction_ +
                                 "; output removed: " + error));
        return fail("failed to note the removal of the source: " + error);
      }
    }
    auto rows = rewrite_toggled_location(env_.db, file, request_.media_id, change);
    // With no source to remove, the note has done its work as soon as the rows are committed, even
    // if reloading the record failed. With a source to remove it stays open until dispose ends it.
    if ((rows || rows.error().committed) && !source_goes) written->note.finish();
    if (!rows && rows.error().committed) {
      // The rows name the new file now: it stays, and the old one is disposed of as after any
      // finished step (nothing names it any more); only the answer reports the failure.
      const std::string error = rows.error().error.message;
      (void)dispose(file, *written, handling);
      record(toggle_event(monitoring::JournalStatus::failure(), session_, request_.media_id)
                 .with_source_path(file.path)
                 .with_target_path(written->path)
                 .with_message("media record reload failed after file was " + direction_ + "; output kept: " + error));
      return fail("failed to update media record: " + error);
    }
    if (!rows) {
      const std::string error = rows.error().error.message;
      // When output and source share one path there is no separate file to take back, and a
      // removal would delete the file the rows still name.
      if (written->path != file.path) {
        if (auto removed = fs_support::gate_remove_file_if_exists(written->path); !removed) {
          KZ_WARN(kToggleLog, "failed to remove orphaned {} output {} after DB update failure: {}", direction_, written->path,
                  removed.error().message());
        } else {
          written->note.finish();
        }
      } else {
        written->note.finish();
      }
      record(toggle_event(monitoring::JournalStatus::failure(), session_, request_.media_id)
                 .with_source_path(file.path)
                 .with_target_path(written->path)
                 .with_message("media record update failed after file was " + direction_ + "; output removed: " +
                               error));
      return fail("failed to update media record: " + error);
    }

    StepResult step;
    step.medium = std::move(*rows);
    step.old_path = file.path;
    step.new_path = written->path;
    const CoverWork covers = cover_work();
    // The item's own cover depends on its primary file, so other files leave it alone. With two or
    // more holders, items anchored on this location need their covers brought into line as well.
    if (file.is_primary) step.medium = reseal_cover_after_toggle(covers, session_, step.medium, request_.encrypt);
    if (file.holders >= 2) refresh_anchored_covers(covers, file.location_id);
    step.outcome = dispose(file, *written, handling);
    return step;
  }

 private:
  CoverWork cover_work() const {
    return CoverWork{env_.db,
                     CoverPlaces{env_.paths.thumbnails_dir, env_.paths.cover_capture_dir, env_.paths.preview_temp_dir,
                                 env_.names, env_.paths.e2e_dir},
                     env_.waker};
  }

  // Seals the opened plaintext into a new file whose name is fixed before writing. For "app_data"
  // that is the vault media folder, then vault id, media id and token: vault v1 and media 7 give
  // v1/7/<token>.kze. The pruning code recognises exactly this two-level layout, so the two must
  // change together.
  Result<NewFile> encrypt_one(const AssetFileRow& file, const std::string& location,
                              const media_lib::OpenedItemFile& plain) {
    e2e_core::EncryptFileRequest req;
    req.session_id = session_.id;
    req.input_path = file.path;
    // Reading goes through the already opened file; input_path alone would be looked up again and
    // could by then lead to another file.
    req.read_from = media_lib::opened_file_name(plain);
    const std::string token = util::new_uuid();
    if (location == "app_data") {
      const fs::path dir = env_.paths.vault_media_dir / session_.vault_id / std::to_string(request_.media_id);
      if (auto made = fs_support::gate_create_dir_all(dir); !made) {
        return fail("failed to create vault media dir: " + made.error().message());
      }
      req.output_path = (dir / (token + ".kze")).string();
    } else {
      // Beside the source, named by the current pattern; chosen here so that the step's note
      // names the finished file before it exists.
      req.output_path = (util::non_empty_parent(file.path) / encrypted_file_name(env_.names, token)).string();
    }
    req.output_filename_prefix = env_.names.prefix;
    req.output_filename_suffix = env_.names.suffix;
    const fs::path output(*req.output_path);
    // The random id in the output's name tells a later start that the file there is this step's.
    auto note = ToggleWorkNote::begin(env_.paths.e2e_dir, "encrypt", file.path, output.parent_path(), output,
                                      session_.vault_id, token);
    auto done = e2e_core::encrypt_file(session_.vault_id, session_.vault_key.span(), req);
    if (!done) {
      disown_taken_output(note, output);
      return fail(done.error());
    }
    return NewFile{done->output_path, "vault", std::move(note)};
  }

  // A write that failed while a file lies at its output's name may have failed because someone
  // else's file took the name meanwhile: the note must not vouch for that file, so it goes.
  static void disown_taken_output(ToggleWorkNote& note, const fs::path& output) {
    std::error_code ec;
    // Asks about the name itself without following links, so a dangling link counts as taken too.
    // If nothing lies there, the note is not ended here.
    if (fs::exists(fs::symlink_status(output, ec))) note.finish();
  }

  // Prefers the file name of the remembered plaintext path, then the row's file name, and the
  // item's current folder over the remembered one. With "/old/a.jpg" remembered and the folder now
  // at "/new", the target is "/new/a.jpg"; without a folder it is "/old/a.jpg". Returns none if
  // neither works, and decrypt_file then chooses the output.
  std::optional<fs::path> decryption_target(const AssetFileRow& file) {
    const std::optional<std::string>& remembered = file.plaintext_source_path;
    const bool usable = remembered && is_usable_plaintext_source_path(*remembered);
    std::optional<std::string> name;
    // The name is taken even from a remembered path that is not usable as a whole: the relative
    // "x/a.jpg" still supplies "a.jpg" for the item's folder.
    if (remembered) name = usable_name(util::final_file_name(fs::path(*remembered)));
    if (!name) name = usable_name(file.file_name);
    std::optional<fs::path> target;
    if (name && file.folder_id) {
      auto folder = env_.db.with_connection(
          [&](sqlite::Connection& conn) { return media_lib::get_folder_row(conn, *file.folder_id); });
      // A failed lookup, a missing folder row and an empty folder path all fall through to the
      // remembered path below.
      if (folder && *folder && !(*folder)->path.empty()) target = fs::path((*folder)->path) / *name;
    }
    if (!target && usable) target = fs::path(*remembered);
    // A name in use, even by a dangling link, is swapped for a free one, so that decryption does
    // not land on an existing file.
    if (target && fs::exists(fs::symlink_status(*target))) target = unique_media_file_path(*target);
    return target;
  }

  Result<NewFile> decrypt_one(const AssetFileRow& file) {
    e2e_core::DecryptFileRequest req;
    req.session_id = session_.id;
    req.input_path = file.path;
    if (auto target = decryption_target(file)) {
      if (auto made = fs_support::create_parent_dir(*target); !made) {
        return fail("failed to create the decryption folder: " + made.error().message());
      }
      req.output_path = target->string();
    }
    // Without a chosen target, the note is given the source's own folder as the place where the
    // output will appear.
    const fs::path output_dir = req.output_path ? fs::path(*req.output_path).parent_path() : util::non_empty_parent(file.path);
    std::optional<fs::path> output;
    if (req.output_path) output = fs::path(*req.output_path);
    auto note = ToggleWorkNote::begin(env_.paths.e2e_dir, "decrypt", file.path, output_dir, output, session_.vault_id);
    auto done = e2e_core::decrypt_file(session_.vault_id, session_.vault_key.span(), req);
    if (!done) {
      if (output) disown_taken_output(note, *output);
      // A damaged file is said as every other road that reads one says it.
      return fail(e2e_core::reader_error_sentence(done.error(), "decrypted"));
    }
    // Only now is the name known when decrypt_file chose it, so the note is completed before the
    // rows are touched.
    if (!output) note.names_output(done->output_path);
    NewFile out{done->output_path, "reference", std::move(note)};
    if (e2e_core::path_is_inside(out.path, env_.paths.content_store_dir)) adopt_into_store(file, out);
    return out;
  }

  // A decrypted file inside the content store becomes a blob of the store again.
  void adopt_into_store(const AssetFileRow& file, NewFile& out) {
    auto hash = fs_support::sha256_file(out.path);
    if (!hash) {
      KZ_WARN(kToggleLog, "decrypted file stayed unmanaged: cannot hash {}", out.path);
      return;
    }
    // The first source that yields an extension wins: the original format code, then mime_type,
    // then the file's own ending.
    std::optional<std::string> extension;
    if (file.original_format_code) {
      if (auto e = e2e_core::extension_for_format_code(static_cast<uint64_t>(*file.original_format_code))) extension = std::string(*e);
    }
    if (!extension && file.mime_type) {
      if (auto e = e2e_core::extension_for_format_code(static_cast<uint64_t>(*file.mime_type))) extension = std::string(*e);
    }
    if (!extension) {
      std::string own = fs::path(out.path).extension().string();
      if (!own.empty()) {
        // Drops the dot and lowercases the rest, so ".JPG" becomes "jpg". The cast to unsigned
        // char is needed because tolower is undefined for negative values other than EOF.
        own.erase(0, 1);
        for (auto& c : own) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        extension = own;
      }
    }
    auto blob = media_lib::resolve_blob_path(env_.paths.content_store_dir, out.path, *hash,
                                             extension ? std::optional<std::string_view>(*extension) : std::nullopt);
    if (!blob) {
      KZ_WARN(kToggleLog, "decrypted file stayed unmanaged: cannot adopt {}: {}", out.path, blob.error().message);
      return;
    }
    // A different path means the store holds the content under its own name and the decrypted file
    // is a spare copy. With equal paths the file is itself the blob and must not be removed.
    if (blob->path != fs::path(out.path)) {
      if (auto removed = fs_support::gate_remove_file_if_exists(out.path); !removed) {
        KZ_WARN(kToggleLog, "could not remove the decrypted duplicate {}: {}", out.path, removed.error().message());
      }
    }
    KZ_DEBUG(kToggleLog, "decrypted file re-adopted into the content store");
    out.path = blob->path.string();
    out.storage_kind = "managed";
  }

  // Brings the covers of the items anchored on a shared location into line with the file's new
  // form. A failed load is only logged, because by this point the rows already name the new file.
  void refresh_anchored_covers(const CoverWork& covers, int64_t location_id) {
    auto ids = media_anchored_on_location(env_.db, location_id);
    sqlite::Result<std::vector<MediaItem>> items =
        ids ? media_lib::get_media_items(env_.db, *ids) : sqlite::Result<std::vector<MediaItem>>(std::unexpected(ids.error()));
    if (!items) {
      KZ_WARN(kToggleLog, "[e2e-thumbs] failed to load items anchored on location {}: {}", location_id, items.error().message);
      return;
    }
    for (const auto& item : *items) {
      MediaItem after = reseal_cover_after_toggle(covers, session_, item, request_.encrypt);
      // Decryption can leave an anchored item without any cover, so one is rendered for it where
      // it is missing.
      if (!request_.encrypt) (void)render_plain_cover_if_missing(covers, after);
    }
  }

  // Whether the old file goes once the rows name the new one.
  bool source_is_disposed_of(const AssetFileRow& file, const NewFile& written, const std::string& handling) const {
    return file.storage_kind != "managed" && written.path != file.path && !(request_.encrypt && handling == "keep_source") &&
           !reached_elsewhere_.contains(file.location_id);
  }

  // Ends the step's note once the source is gone or queued for the deferred cleanup; when it is
  // neither, the note stays for the next start.
  SourceOutcome dispose(const AssetFileRow& file, NewFile& written, const std::string& handling) {
    if (file.storage_kind == "managed") return SourceOutcome::ManagedByStore;
    if (!source_is_disposed_of(file, written, handling)) return SourceOutcome::Retained;

    e2e_core::CleanupTask task{util::new_uuid(),  request_.media_id, session_.vault_id, file.path, written.path,
                               util::now_ms(),    "cleanup after media was " + direction_};
    auto queued = e2e_core::enqueue_cleanup_task(env_.cleanup, env_.paths.e2e_dir, task);
    if (!queued) {
      KZ_WARN(kToggleLog, "failed to pre-enqueue cleanup task for media {}: {}", request_.media_id, queued.error());
    }
    // A file that is already gone also counts as success, with a false value inside the result.
    // The step then reports Removed just the same.
    auto removed = fs_support::gate_remove_file_if_exists(file.path);
    if (removed) {
      // Matters mainly after decryption, when the removed file may have been the last one in its
      // vault item folder.
      remove_empty_vault_item_folder(env_.paths.vault_media_dir, file.path);
      if (queued) {
        auto dequeued = e2e_core::remove_cleanup_tasks(env_.cleanup, env_.paths.e2e_dir, task.task_id);
        // A task that could not be taken off the queue is worth a warning only if this call really
        // deleted the file.
        if (!dequeued && *removed) {
          KZ_WARN(kToggleLog, "failed to dequeue completed cleanup task {}: {}", task.task_id, dequeued.error());
        }
      }
      written.note.finish();
      return SourceOutcome::Removed;
    }
    // The queued task now carries the removal, so the note can end. Without a task the note is the
    // one remaining record and has to stay.
    if (queued) written.note.finish();
    const std::string error = removed.error().message();
    auto event = monitoring::journal_event_new(queued ? "media_cleanup_queued" : "media_cleanup_queue_failed",
                                               queued ? monitoring::JournalStatus::custom("queued")
                                                      : monitoring::JournalStatus::failure(),
                                               util::new_uuid_simple());
    event.vault_id = session_.vault_id;
    event.media_id = request_.media_id;
    event.source_path = file.path;
    event.target_path = written.path;
    event.message = queued ? "source deletion failed and stays queued: " + error
                           : "source deletion failed: " + error + "; queue persistence failed: " + queued.error();
    record(event);
    return SourceOutcome::PendingCleanup;
  }

  static void record(const monitoring::JournalEvent& event) { monitoring::record_journal_event(event); }

  const ToggleEnv& env_;
  const e2e_core::VaultSession& session_;
  const ToggleMediaEncryptionRequest& request_;
  std::set<int64_t> reached_elsewhere_;
  const std::string direction_;
};

}  // namespace

// Judges the text alone and never touches the disk. "/a/b.jpg" passes, while "b.jpg" fails for
// being relative and "/a/../b.jpg" for its dot-dot part.
bool is_usable_plaintext_source_path(std::string_view path) {
  const fs::path p(path);
  if (path.empty() || !p.is_absolute()) return false;
  for (const auto& part : p) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

fs::path unique_media_file_path(const fs::path& wanted) { return fs_support::unique_path(wanted, "media"); }

namespace {

// Removes an empty folder (never one with anything in it), reported to the write gate.
bool remove_empty_folder(const fs::path& dir) {
  // rmdir itself refuses a folder with entries, so a file that arrives after a caller's emptiness
  // check is not lost.
  const bool removed = ::rmdir(dir.c_str()) == 0;
  // The error has to be fetched straight after rmdir, before another system call can overwrite
  // errno.
  const std::error_code ec = removed ? std::error_code{} : fs_support::last_os_error();
  // A folder that has filled up or is already gone is an ordinary outcome, so it is neither
  // reported to the gate nor logged.
  if (!removed && (ec == std::errc::directory_not_empty || ec == std::errc::no_such_file_or_directory)) return false;
  fs_support::report_gate_result(fs_support::WriteOp::RemoveDir, dir,
                                 removed ? fs_support::IoResult<void>{} : fs_support::IoResult<void>(std::unexpected(ec)),
                                 std::source_location::current());
  if (!removed) KZ_WARN(kToggleLog, "could not remove the empty vault folder {}: {}", dir.string(), ec.message());
  return removed;
}

// Whether `dir` is a "<vault>/<item>" folder directly under the vault media folder.
bool is_vault_item_folder(const fs::path& vault_media_dir, const fs::path& dir) {
  // Compares the paths as text, after normalising both. Under "/v", "/v/a/7" gives "a/7" with
  // depth 2 and passes; "/v/a" has depth 1, "/v" itself gives ".", and "/x/a" starts with "..", so
  // these three fail.
  const fs::path rel = dir.lexically_normal().lexically_relative(vault_media_dir.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return false;
  int depth = 0;
  for (const auto& part : rel) {
    if (part == "." || part == ".." || part.empty()) return false;
    ++depth;
  }
  return depth == 2;
}

}  // namespace

// Can be called for any removed file: a parent outside the two-level vault layout, such as a
// person's own folder, is left alone even when empty.
void remove_empty_vault_item_folder(const fs::path& vault_media_dir, const fs::path& removed_file) {
  const fs::path dir = removed_file.parent_path();
  if (!is_vault_item_folder(vault_media_dir, dir)) return;
  std::error_code ec;
  // symlink_status does not follow links, so a link standing in for the folder is not taken for
  // one. An error while checking for emptiness also means leaving it.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory || !fs::is_empty(dir, ec) || ec) return;
  (void)remove_empty_folder(dir);
}

// Sweeps the whole vault media folder and returns the folders it removed. encrypt_one creates an
// item folder before the output is in it, so an empty folder may belong to a running toggle;
// older_than protects those changed recently.
std::vector<fs::path> remove_empty_vault_item_folders(const fs::path& vault_media_dir,
                                                      std::chrono::system_clock::time_point older_than) {
  std::vector<fs::path> removed;
  std::error_code ec;
  for (fs::directory_iterator vault(vault_media_dir, ec), end; !ec && vault != end; vault.increment(ec)) {
    // Each level has its own error code, so a vault folder that cannot be read ends its inner loop
    // only and the sweep goes on with the next vault.
    std::error_code vec;
    if (vault->symlink_status(vec).type() != fs::file_type::directory) continue;
    for (fs::directory_iterator item(vault->path(), vec); !vec && item != end; item.increment(vec)) {
      std::error_code iec;
      if (item->symlink_status(iec).type() != fs::file_type::directory || !fs::is_empty(item->path(), iec) || iec) continue;
      struct stat st {};
      if (::lstat(item->path().c_str(), &st) != 0) continue;
      const auto changed = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      // The limit itself is still protected: with older_than at 12:00, a folder changed at 11:59
      // goes and one changed at exactly 12:00 stays.
      if (changed >= older_than) continue;
      if (remove_empty_folder(item->path())) removed.push_back(item->path());
    }
  }
  return removed;
}

// Returns the refreshed medium with counts of what became of the sources. There is no rollback
// across files: if the third of three fails, the first two keep their new form.
Result<ToggleMediaEncryptionResponse> toggle_media_encryption(const ToggleEnv& env,
                                                              const ToggleMediaEncryptionRequest& request) {
  const std::string session_id = trim(request.session_id);
  if (session_id.empty()) return fail("session_id is required");
  // Taken before the item and its files are loaded and held until return, so no other toggle of
  // this media id in the process can change the list while it is being worked through.
  auto guard = ToggleGuard::take(request.media_id);
  if (!guard) return fail(guard.error());
  auto session = env.sessions.get_session(session_id);
  if (!session) return fail("session not found");

  auto loaded = media_lib::get_media_item(env.db, request.media_id);
  if (!loaded) return fail("failed to load media record: " + loaded.error().message);
  if (loaded->is_deleted) return fail("cannot change encryption for deleted media");
  if (trim(loaded->path).empty()) return fail("media local_path is empty");
  auto files = media_lib::list_item_files(env.db, request.media_id);
  if (!files) return fail("failed to load media resources: " + files.error().message);
  if (files->empty()) return fail("media has no resource on disk");

  ToggleMediaEncryptionResponse response;
  response.media = std::move(*loaded);
  response.pending_cleanup_tasks = e2e_core::pending_cleanup_tasks(env.cleanup).size();

  KZ_DEBUG(kToggleLog, "[e2e] toggling media {} ({})", request.media_id, request.encrypt ? "encrypt" : "decrypt");
  Toggle toggle(env, *session, request);
  // A file another item reaches by another path is shared: it is encrypted (or decrypted) for
  // this item and stays where it is for the other one.
  {
    // Has to happen before the first file_step. With an empty set, dispose would remove a source
    // that another item still reaches by its own path.
    auto shared = media_lib::add_other_path_holders(env.db, *files);
    if (!shared) return fail("failed to load media resources: " + shared.error().message);
    std::set<int64_t> kept;
    for (const auto& h : *shared) kept.insert(h.own_location_id);
    toggle.keep_sources_of(std::move(kept));
  }
  bool changed = false;
  std::optional<std::string> primary_from, primary_to;
  for (const auto& file : *files) {
    // Files already in the wanted form are passed over, so repeating a call that failed halfway
    // picks up the remaining ones.
    if (file.is_encrypted == request.encrypt) continue;
    changed = true;
    auto step = toggle.file_step(file);
    if (!step) {
      // Tolerated only for a secondary file shared by at least two holders, and only when
      // decrypting, since it may be sealed with another vault's key. A failure of the primary
      // file, of an unshared one or of an encryption ends the call.
      if (!request.encrypt && !file.is_primary && file.holders >= 2) {
        ++response.resources_skipped;
        KZ_WARN(kToggleLog, "[e2e] skipped a shared file of media {} this session cannot decrypt: {}", request.media_id,
                step.error());
        continue;
      }
      return fail(step.error());
    }
    switch (step->outcome) {
      case SourceOutcome::Removed: ++response.sources_removed; break;
      case SourceOutcome::Retained: ++response.sources_retained; break;
      case SourceOutcome::PendingCleanup: ++response.sources_pending_cleanup; break;
      case SourceOutcome::ManagedByStore: ++response.sources_managed_by_store; break;
    }
    // Each step returns the item as read after its own change, so the last finished step supplies
    // the answer.
    response.media = std::move(step->medium);
    if (file.is_primary) {
      // Both paths stay unset in the success event if the primary file already had the wanted form
      // and only secondary files changed.
      primary_from = step->old_path;
      primary_to = step->new_path;
    }
  }
  // With no file to change, the loaded medium goes back as it is, without cover work or a journal
  // event.
  if (!changed) return response;

  // Runs after all the files are done, and only when decryption left the item with no thumbnail or
  // an empty one.
  if (!request.encrypt && !(response.media.thumbs && !response.media.thumbs->empty())) {
    const CoverWork covers{env.db,
                           CoverPlaces{env.paths.thumbnails_dir, env.paths.cover_capture_dir, env.paths.preview_temp_dir,
                                       env.names, env.paths.e2e_dir},
                           env.waker};
    response.media = render_plain_cover_if_missing(covers, response.media);
  }
  auto event = toggle_event(monitoring::JournalStatus::success(), *session, request.media_id);
  event.source_path = primary_from;
  event.target_path = primary_to;
  event.message = std::string("media successfully ") + (request.encrypt ? "encrypted" : "decrypted");
  monitoring::record_journal_event(event);
  // Counted again because the steps above may have queued removals since the first count.
  response.pending_cleanup_tasks = e2e_core::pending_cleanup_tasks(env.cleanup).size();
  return response;
}

}  // namespace kz::e2e
