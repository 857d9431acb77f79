/*
 * Attaches a file to a media item and, when the item is encrypted, takes that file into the vault
 * before reporting success. Both entry paths catalogue the file under the import lock through
 * attach_through_import: one leaves it where it lies and returns the refreshed item, the other
 * adopts a generated file into the content store and returns its resource. The file is plain until
 * encryption succeeds, so failures up to that point go through withdraw_unencrypted_resource to
 * keep it from staying on an encrypted item.
 */
#include "media_lib/media/attach_resources.hpp"

#include "app-support/runtime.hpp"
#include "app_state/state_registry.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "e2e-core/session.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/content/file_probe.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/attach_file.hpp"
#include "media_lib/media/dao/resource_dao.hpp"
#include "media_lib/media/media_thumbnail_service.hpp"
#include "media_lib/sync/revision.hpp"
#include "media_lib/volume/volume_registry.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/time.hpp"

namespace kz::media_lib {
namespace {

using app_file::ApiError;
using app_file::ErrorCode;

constexpr std::string_view kResourcesLog = "media_lib::attach";
// Used for a poster whose MIME type is absent or maps to no file type.
constexpr int64_t kImageFileType = 1;

ApiError invalid(std::string_view text) { return app_file::file_error(ErrorCode::InvalidParam, std::string(text)); }
ApiError internal(std::string text) { return app_file::file_error(ErrorCode::InternalError, std::move(text)); }
ApiError db_api(const sqlite::Error& e) { return app_file::database_error_to_api(e); }

// Text of blanks alone must return before the subtraction, as it has no character to keep. For two
// spaces, "a b" and a newline, first is 2 and last is 4, so three characters from position 2
// remain.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

// The live copies of one resource of the item.
ApiResult<std::vector<AssetFileRow>> copies_of(Database& db, int64_t item_id, int64_t resource_id) {
  // Filters the item's whole list, so an id the item does not hold yields an empty vector and no
  // error.
  auto files = list_item_file_locations(db, item_id);
  if (!files) return std::unexpected(db_api(files.error()));
  std::vector<AssetFileRow> out;
  for (auto& f : *files) {
    if (f.resource_id == resource_id) out.push_back(std::move(f));
  }
  return out;
}

// The plain managed copy a generated file left in the content store once its encrypted copy
// holds it: removed when no catalogued copy names it any more. When it cannot be removed it is
// queued for the deferred cleanup with the encrypted copy as its replacement.
void drop_plain_generated_copy(const AttachEnv& env, int64_t item_id, int64_t resource_id, const std::string& plain,
                               const std::string& vault_id) {
  // The lookup comes first because another catalogued copy may name the same file. If it fails the
  // file is kept, since deleting one that is still in use could not be undone.
  auto holders = find_files_by_path(*env.db, plain);
  if (!holders) {
    KZ_WARN(kResourcesLog, "[cover-capture] plaintext frame left for the store GC: {}", holders.error().message);
    return;
  }
  if (!holders->empty()) return;
  auto removed = fs_support::gate_remove_file_if_exists(plain);
  if (removed) return;
  KZ_WARN(kResourcesLog, "[cover-capture] plaintext frame left for the store GC: {}", removed.error().message());
  // Only reached when removal failed. The encrypted copy's path goes into the task, so without
  // such a copy, or without a cleanup store, nothing is queued.
  auto copies = copies_of(*env.db, item_id, resource_id);
  if (!copies || !env.cleanup) return;
  for (const auto& copy : *copies) {
    if (!copy.is_encrypted) continue;
    e2e_core::CleanupTask task{util::new_uuid(), item_id,        vault_id,
                               plain,            copy.path,      util::now_ms(),
                               "plaintext of a generated file stored in the vault"};
    if (auto queued = e2e_core::enqueue_cleanup_task(*env.cleanup, env.paths.e2e_dir, std::move(task)); !queued) {
      KZ_WARN(kResourcesLog, "[cover-capture] could not queue the plaintext frame for cleanup: {}", queued.error());
    }
    return;
  }
}

// Runs the attachment under the import lock with the given storage settings.
ApiResult<AttachOutcome> attach_through_import(const AttachEnv& env, int64_t item_id, const std::filesystem::path& path,
                                               ResourceRole role, bool managed) {
  AttachRequest request;
  request.item_id = item_id;
  request.path = path;
  request.role = role;
  // An unresolved endpoint does not stop the attachment; endpoint_id then stays empty.
  if (auto endpoint = ensure_endpoint_for_path(*env.db, path)) request.endpoint_id = *endpoint;
  if (managed) request.storage = ImportStorage{true, env.paths.content_store_dir};
  auto attached = import_generated_file(*env.db, *env.runtime, request);
  if (!attached) return std::unexpected(app_file::service_error_to_api(attached.error()));
  return *attached;
}

}  // namespace

// Carries over the item's stored placement, but only the values listed here; anything else, or
// none, leaves the defaults of VaultPlacement.
VaultPlacement vault_placement_of(const MediaItem& item) {
  VaultPlacement p;
  if (item.encryption_location && (*item.encryption_location == "in_place" || *item.encryption_location == "app_data")) {
    p.location = *item.encryption_location;
  }
  if (item.encryption_source_handling &&
      (*item.encryption_source_handling == "keep_source" || *item.encryption_source_handling == "delete_source")) {
    p.source_handling = *item.encryption_source_handling;
  }
  return p;
}

// Collects the registered states into one env. Paths, database, sessions and cleanup store are
// required; names and the vault may be missing, and a missing vault matters only once an encrypted
// item is met.
ApiResult<AttachEnv> attach_env_from_states(const app::StateRegistry& states) {
  AttachEnv env;
  auto paths = states.get<app::AppPaths>();
  env.db = states.get<Database>();
  env.runtime = states.get<app_support::Runtime>();
  if (!env.runtime) {
    // A host that manages no runtime: one blocking pool kept for the life of the process.
    static app_support::Runtime* fallback = new app_support::Runtime();  // never destroyed
    env.runtime = std::shared_ptr<app_support::Runtime>(fallback, [](app_support::Runtime*) {});
  }
  env.sessions = states.get<e2e_core::SessionStore>();
  env.cleanup = states.get<e2e_core::CleanupStore>();
  if (!paths || !env.db || !env.sessions || !env.cleanup) {
    return std::unexpected(internal("the library is not open"));
  }
  env.paths = *paths;
  if (auto names = states.get<app::FileNameConfigStore>()) env.names = app::read_file_name_config_store(*names).config;
  env.vault = states.get<AttachVault>();
  return env;
}

// Takes back a resource whose file is still plain and hands back an error in both cases: a
// successful detach returns the caller's error unchanged, a failed one adds that the file is still
// attached.
ApiError withdraw_unencrypted_resource(Database& db, int64_t resource_id, ApiError error) {
  const Revision rev = next_revision();
  const auto now = static_cast<int64_t>(util::now_ms());
  auto done = db.transaction([&](sqlite::Connection& conn) { return tombstone_resource(conn, resource_id, rev, now); });
  if (done) return error;
  KZ_ERROR(kResourcesLog, "an unencrypted resource is still attached to an encrypted item: {}", done.error().message);
  error.message += " The unencrypted file also could not be detached from this item (" + done.error().message +
                   ") \u2014 remove it from the item's resources.";
  return error;
}

// Does not detach the resource on failure; both callers pass its error to
// withdraw_unencrypted_resource. Success holds a null pointer when no cover was sealed, as for a
// role other than poster, so callers test the pointer as well as the result.
ApiResult<std::shared_ptr<SealedCover>> encrypt_attached_resource(const AttachEnv& env, int64_t item_id,
                                                                  int64_t resource_id, ResourceRole role,
                                                                  const std::optional<std::string>& session_id,
                                                                  const VaultPlacement& placement) {
  // 1. The session.
  if (!session_id || session_id->empty()) return std::unexpected(invalid(kUnlockToAddText));
  auto session = env.sessions ? env.sessions->get_session(*session_id) : std::nullopt;
  if (!session) return std::unexpected(invalid(kSessionNotFoundText));
  if (!env.vault) return std::unexpected(internal("the vault layer is not available"));

  // 2. A poster makes the item's sealed cover while its file is still plain; it replaces the
  // item's cover once recorded.
  std::shared_ptr<SealedCover> sealed;
  if (role.kind() == ResourceRole::Kind::Poster) {
    auto item = get_media_item(*env.db, item_id);
    if (!item) return std::unexpected(db_api(item.error()));
    const std::optional<std::string> replaced =
        item->thumbs && !item->thumbs->empty() ? item->thumbs : std::optional<std::string>{};
    auto copies = copies_of(*env.db, item_id, resource_id);
    if (!copies) return std::unexpected(copies.error());
    for (const auto& copy : *copies) {
      // The first plain copy is used. If there is none, sealed stays null and encryption still
      // goes ahead.
      if (copy.is_encrypted) continue;
      std::optional<int64_t> file_type = copy.mime_type ? file_type_of_format(*copy.mime_type) : std::nullopt;
      auto made = env.vault->seal_cover(env, *session, item_id, replaced, file_type.value_or(kImageFileType), copy.path);
      if (!made) return std::unexpected(internal(made.error()));
      sealed = std::move(*made);
      break;
    }
  }

  // 3. The file itself, through the vault toggle.
  if (auto encrypted = env.vault->encrypt_item_files(env, item_id, *session_id, placement); !encrypted) {
    // The cover belongs to an attachment that has now failed, so it is given up before the error
    // returns.
    if (sealed) sealed->given_up();
    return std::unexpected(internal(encrypted.error()));
  }
  return sealed;
}

ApiResult<MediaItem> attach_media_resource(const AttachEnv& env, int64_t item_id, std::string_view path,
                                           ResourceRole role, const std::optional<std::string>& session_id) {
  const std::string trimmed_path = trimmed(path);
  if (trimmed_path.empty()) return std::unexpected(invalid(kPathEmptyText));
  std::error_code ec;
  // The overload with an error code does not throw. A path that cannot be examined also reads as
  // false and gets the same refusal.
  if (!std::filesystem::exists(std::filesystem::path(trimmed_path), ec)) return std::unexpected(invalid(kFileGoneText));
  return attach_file_to_media(env, item_id, trimmed_path, role, session_id);
}

ApiResult<MediaItem> attach_file_to_media(const AttachEnv& env, int64_t item_id, const std::filesystem::path& path,
                                          ResourceRole role, const std::optional<std::string>& session_id) {
  auto attached = attach_file_to_media_resource(env, item_id, path, role, session_id);
  if (!attached) return std::unexpected(attached.error());
  return std::move(attached->item);
}

ApiResult<AttachedResource> attach_file_to_media_resource(const AttachEnv& env, int64_t item_id,
                                                          const std::filesystem::path& path, ResourceRole role,
                                                          const std::optional<std::string>& session_id) {
  // 1.-2. Catalogued where it lies.
  auto attached = attach_through_import(env, item_id, path, role, false);
  if (!attached) return std::unexpected(attached.error());

  // 3. A vault item's file joins the vault, or leaves the item again.
  std::shared_ptr<SealedCover> sealed;
  if (attached->item_encrypted) {
    auto item = get_media_item(*env.db, item_id);
    // The file is already attached and still plain, so even a failed read of the item has to
    // withdraw it.
    if (!item) return std::unexpected(withdraw_unencrypted_resource(*env.db, attached->resource_id, db_api(item.error())));
    auto encrypted =
        encrypt_attached_resource(env, item_id, attached->resource_id, role, session_id, vault_placement_of(*item));
    if (!encrypted) return std::unexpected(withdraw_unencrypted_resource(*env.db, attached->resource_id, encrypted.error()));
    sealed = *encrypted;
  }

  // 4. The refreshed item, its cover in step with a new poster.
  auto item = get_media_item(*env.db, item_id);
  // From here on the item is public or the file already encrypted, so later errors are returned
  // without withdrawing the resource.
  if (!item) return std::unexpected(db_api(item.error()));
  if (sealed) {
    // Unsettled when this fails: whether the row names it is for the next start to see.
    auto updated = set_media_thumbnail(*env.db, item_id, sealed->rel());
    if (!updated) return std::unexpected(db_api(updated.error()));
    sealed->recorded();
    return AttachedResource{std::move(*updated), attached->resource_id};
  }
  // Reached for public items and also for encrypted ones whose new file made no sealed cover.
  return AttachedResource{refresh_media_thumbnail(env.paths, *env.db, *env.runtime, *item, role),
                          attached->resource_id};
}

// Unlike attach_file_to_media_resource, this does not write the item's cover: thumb_rel and the
// cover, neither recorded nor given up here, go back to the caller. The plain copy is dropped only
// after encryption succeeded.
ApiResult<StoredResource> store_generated_resource(const AttachEnv& env, int64_t item_id,
                                                   const std::filesystem::path& file, ResourceRole role,
                                                   const std::optional<std::string>& session_id) {
  // 1. Adopted into the content store.
  auto attached = attach_through_import(env, item_id, file, role, true);
  if (!attached) return std::unexpected(attached.error());
  const int64_t resource_id = attached->resource_id;

  // 2. Its managed copy, or nothing stored.
  auto copies = copies_of(*env.db, item_id, resource_id);
  if (!copies) return std::unexpected(withdraw_unencrypted_resource(*env.db, resource_id, copies.error()));
  // Remembered before encryption, since the plain file is looked up and removed by this path at
  // the end.
  std::optional<std::string> plain;
  for (const auto& c : *copies) {
    // The import can succeed with the file merely referenced where it lies; such a resource does
    // not count as stored and is withdrawn.
    if (c.storage_kind == "managed") {
      plain = c.path;
      break;
    }
  }
  if (!plain) return std::unexpected(withdraw_unencrypted_resource(*env.db, resource_id, internal(std::string(kGeneratedNotStoredText))));

  StoredResource out{resource_id, std::nullopt};
  // A public item keeps its plain managed copy, and no session is needed.
  if (!attached->item_encrypted) return out;

  // 3. Into the vault the way the item is kept there, and no plaintext of it left behind (a
  // copy in the content store always goes to the app's vault folder, its blob kept).
  auto item = get_media_item(*env.db, item_id);
  if (!item) return std::unexpected(withdraw_unencrypted_resource(*env.db, resource_id, db_api(item.error())));
  auto encrypted = encrypt_attached_resource(env, item_id, resource_id, role, session_id, vault_placement_of(*item));
  if (!encrypted) return std::unexpected(withdraw_unencrypted_resource(*env.db, resource_id, encrypted.error()));
  // The path is read before the move below empties the pointer.
  if (*encrypted) out.thumb_rel = (*encrypted)->rel();
  out.cover = std::move(*encrypted);
  // session_id is set here, as encryption refuses without one. The session itself may have ended
  // meanwhile, and the plain copy is dropped all the same.
  auto session = env.sessions->get_session(*session_id);
  drop_plain_generated_copy(env, item_id, resource_id, *plain, session ? session->vault_id : std::string());
  return out;
}

}  // namespace kz::media_lib
