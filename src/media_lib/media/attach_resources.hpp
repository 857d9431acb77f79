// Attaching resources to items from the outside (a file the user picks) and from inside (a file
// the application generated: a captured cover, a subtitle). A file attached to a vault item is
// encrypted into the item's vault; when that fails the new resource is withdrawn again, so an
// encrypted item never silently keeps a plain resource.
//
// The catalogue does not know the vault's code: the vault layer installs an `AttachVault` (a
// managed state) at start-up, and encrypted items are refused while none is installed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app-file/api_error.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/vault_settings.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/resource_role.hpp"

namespace kz::app {
class StateRegistry;
}
namespace kz::app_support {
class Runtime;
}
namespace kz::e2e_core {
class SessionStore;
class CleanupStore;
struct VaultSession;
}  // namespace kz::e2e_core
namespace kz::platform {
class ByteSource;
}

namespace kz::media_lib {

template <class T>
using ApiResult = std::expected<T, app_file::ApiError>;

inline constexpr std::string_view kPathEmptyText = "path cannot be empty";
inline constexpr std::string_view kFileGoneText = "that file no longer exists";
inline constexpr std::string_view kUnlockToAddText = "unlock the vault before adding a format";
inline constexpr std::string_view kSessionNotFoundText = "session not found";
inline constexpr std::string_view kGeneratedNotStoredText = "the generated file could not be stored in the library";

// Where a vault item's new file is encrypted to: the placement of the item's own copy.
struct VaultPlacement {
  std::string location = "in_place";          // or "app_data"
  std::string source_handling = "keep_source";  // or "delete_source"
};

// A vault medium opened for reading its plaintext without writing it out: a byte source over
// range reads (chunked files), or a temporary plaintext preview (single-piece files) that the
// source removes when it is dropped.
class VaultMediaSource {
 public:
  virtual ~VaultMediaSource() = default;
  virtual platform::ByteSource* bytes() = 0;                     // null: read preview()
  virtual std::optional<std::filesystem::path> preview() const = 0;
};

struct AttachEnv;

// A sealed cover made for a medium that no row names yet. While it is held, a start after a kill
// removes it unless a row names it by then, and once a row names it, the cover it replaces. The
// holder records it and then says so, or gives it up; dropped unsettled, it is left to the next
// start.
class SealedCover {
 public:
  virtual ~SealedCover() = default;
  // Its path in the thumbnail folder.
  virtual const std::string& rel() const = 0;
  // The medium's row now names it: the cover it replaced goes unless another medium shows it.
  virtual void recorded() = 0;
  // It will not be recorded: its files go.
  virtual void given_up() = 0;
};

// What the catalogue asks of the vault layer.
class AttachVault {
 public:
  virtual ~AttachVault() = default;
  // A sealed cover for the medium rendered from a plain poster file, to replace its cover
  // `replaced`; none when nothing could be rendered.
  virtual std::expected<std::unique_ptr<SealedCover>, std::string> seal_cover(
      const AttachEnv& env, const e2e_core::VaultSession& session, int64_t item_id,
      const std::optional<std::string>& replaced, std::optional<int64_t> file_type,
      const std::filesystem::path& poster) const = 0;
  // Encrypts every plain file of the item into the session's vault.
  virtual std::expected<void, std::string> encrypt_item_files(const AttachEnv& env, int64_t item_id,
                                                              const std::string& session_id,
                                                              const VaultPlacement& placement) const = 0;
  // Opens an encrypted file of the session's vault for reading.
  virtual std::expected<std::unique_ptr<VaultMediaSource>, std::string> open_media(
      const AttachEnv& env, const e2e_core::VaultSession& session, const std::filesystem::path& file) const = 0;
};

// What the attach services work with.
struct AttachEnv {
  app::AppPaths paths;
  std::shared_ptr<Database> db;
  std::shared_ptr<app_support::Runtime> runtime;
  std::shared_ptr<e2e_core::SessionStore> sessions;
  std::shared_ptr<e2e_core::CleanupStore> cleanup;
  app::FileNameConfig names = app::default_file_name_config();
  std::shared_ptr<const AttachVault> vault;  // null: vault items cannot take files
};

// The environment from the managed states; "the library is not open" when one is missing.
ApiResult<AttachEnv> attach_env_from_states(const app::StateRegistry& states);

// The command's service: the path trimmed of surrounding blanks, refused when empty ("path
// cannot be empty") or absent ("that file no longer exists") before anything is written, then
// attach_file_to_media.
ApiResult<MediaItem> attach_media_resource(const AttachEnv& env, int64_t item_id, std::string_view path,
                                           ResourceRole role, const std::optional<std::string>& session_id);

// The item's new file, wherever it lies (never copied into the content store); a vault item's
// new file is encrypted under the session. Answers the refreshed item.
ApiResult<MediaItem> attach_file_to_media(const AttachEnv& env, int64_t item_id, const std::filesystem::path& path,
                                          ResourceRole role, const std::optional<std::string>& session_id);

// attach_file_to_media that also gives the new resource (or the primary resource it filled).
struct AttachedResource {
  MediaItem item;
  int64_t resource_id = 0;
};
ApiResult<AttachedResource> attach_file_to_media_resource(const AttachEnv& env, int64_t item_id,
                                                          const std::filesystem::path& path, ResourceRole role,
                                                          const std::optional<std::string>& session_id);

struct StoredResource {
  int64_t resource_id = 0;
  std::optional<std::string> thumb_rel;  // the sealed cover made from a vault item's new poster
  // That cover, for the caller to record and settle (recorded or given_up).
  std::shared_ptr<SealedCover> cover;
};

// A file the application generated, adopted into the content store as a new resource of the
// item (encrypted into the vault for a vault item, no plaintext of it left behind).
ApiResult<StoredResource> store_generated_resource(const AttachEnv& env, int64_t item_id,
                                                   const std::filesystem::path& file, ResourceRole role,
                                                   const std::optional<std::string>& session_id);

// Encrypts the new resource's copy into the item's vault (a poster first makes the item's sealed
// cover, answered here unrecorded; none when it is no poster or nothing could be rendered).
ApiResult<std::shared_ptr<SealedCover>> encrypt_attached_resource(const AttachEnv& env, int64_t item_id,
                                                                int64_t resource_id, ResourceRole role,
                                                                const std::optional<std::string>& session_id,
                                                                const VaultPlacement& placement);

// Tombstones the new resource and its copies; answers the error to report.
app_file::ApiError withdraw_unencrypted_resource(Database& db, int64_t resource_id, app_file::ApiError error);

// The placement of the item's own copy ("in_place", "keep_source" when it records none).
VaultPlacement vault_placement_of(const MediaItem& item);

}  // namespace kz::media_lib
