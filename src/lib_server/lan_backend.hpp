// The library side of the LAN access server: what a paired phone may list, fetch, stream and
// unlock. Hidden and trashed media are never reachable; media of a vault only with a live session
// of that vault; files not present on this machine cannot be streamed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http-mini/byte_stream.hpp"

namespace kz::app {
class StateRegistry;
}
namespace kz::app_support {
class Runtime;
}
namespace kz::e2e_player {
class PlayerTokenRegistry;
}

namespace kz::lib_server {

struct RemoteSessionInfo {
  std::string vault_id;
  std::string name;
  std::string session_id;
  uint64_t expires_at = 0;
};

struct RemoteFolder {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  int64_t media_count = 0;
};

struct RemoteMediaItem {
  std::string id;
  std::string name;
  std::string kind;
  std::optional<double> duration_seconds;
  std::optional<uint64_t> size_bytes;
  std::optional<std::string> thumb_path;
};

struct RemoteThumbnail {
  std::string content_type;
  std::string bytes;
};

struct StreamGrant {
  std::string stream_url;
  std::string stream_token;
  std::string content_type;
  uint64_t total_bytes = 0;
  uint64_t expires_at = 0;
};

struct RemoteUnlockResponse {
  std::string vault_id;
  std::string session_id;
  uint64_t expires_at = 0;
};

enum class ServeOutcome { Served, Unauthorized, NotFound };

inline constexpr std::string_view kUnlockOnDeviceMessage = "Unlock the vault on this device to open this item.";
inline constexpr std::string_view kNotOnThisMachineMessage = "This file is not available on this computer right now.";
inline constexpr std::string_view kCoverDamagedMessage = "This cover is damaged and cannot be shown.";
inline constexpr std::string_view kCoverMissingMessage = "This cover is not available on this computer right now.";
inline constexpr std::string_view kNoVaultOpensMessage = "no vault opens with this password";
inline constexpr uint64_t kPlainGrantLifetimeMs = 1'800'000;

// "video/mp4" ... by lower-cased extension; else the stored MIME code's type, else
// "application/octet-stream".
std::string media_mime_for_path(std::string_view path, std::optional<int64_t> mime_code = std::nullopt);
// gif, png, webp, bmp; anything else "image/jpeg".
std::string_view image_mime_for_path(std::string_view path);
// "image", "video", "document", "audio" for file types 1-4, else "unknown".
std::string_view media_kind_name(std::optional<int64_t> file_type);

// Answers a GET or HEAD for a file of `total` bytes whose body `copy(start, length)` writes.
// HEAD: 200 head only; no Range: 200 and the whole body; a Range parse_byte_range refuses: 416
// "bytes */N"; a range: 206 with Content-Range.
template <class Copy>
void answer_as_file(http_mini::ByteStream& out, std::string_view method, const std::optional<std::string>& range,
                    std::string_view content_type, uint64_t total, Copy&& copy);

class LanLibraryBackend {
 public:
  virtual ~LanLibraryBackend() = default;
  virtual std::vector<RemoteSessionInfo> list_remote_sessions() = 0;
  virtual std::expected<std::vector<RemoteFolder>, std::string> list_remote_folders(
      const std::optional<std::string>& session_id) = 0;
  virtual std::expected<std::vector<RemoteMediaItem>, std::string> list_remote_media(
      const std::optional<std::string>& session_id, std::optional<int64_t> folder_id, std::optional<int32_t> offset) = 0;
  virtual std::expected<RemoteThumbnail, std::string> remote_thumbnail(int64_t media_id,
                                                                      const std::optional<std::string>& session_id) = 0;
  // `device_id` is kept with a plain grant so that revoking the device ends it.
  virtual std::expected<StreamGrant, std::string> grant_stream(const std::optional<std::string>& session_id,
                                                               int64_t media_id, std::string_view device_id) = 0;
  virtual ServeOutcome serve_stream(std::string_view stream_id, std::string_view token, std::string_view method,
                                    const std::optional<std::string>& range, http_mini::ByteStream& out) = 0;
  virtual void close_remote_session(const std::string& session_id) = 0;
  virtual std::expected<RemoteUnlockResponse, std::string> unlock_remote_vault(std::string_view password) = 0;
  virtual void audit_remote_unlock(std::string_view device_id, std::string_view vault_id, bool denied) = 0;
  // The vault of a live session, or none.
  virtual std::optional<std::string> session_vault_id(const std::string& session_id) = 0;
  // Ends the plain-stream grants a device was given.
  virtual void revoke_device_grants(std::string_view device_id) = 0;
};

// Milliseconds since the Unix epoch.
using LanBackendClock = std::function<uint64_t()>;

// The backend over the application's managed state (library database, active library, session
// store, ephemeral vaults, player manager, paths), read from the registry on every call. Vault
// streams run their loopback stream server on `runtime`; without one they are refused. `clock`
// (the system clock when empty) dates plain-file grants and checks their tokens.
std::expected<std::shared_ptr<LanLibraryBackend>, std::string> make_app_lan_backend(
    std::weak_ptr<app::StateRegistry> states, std::shared_ptr<app_support::Runtime> runtime,
    LanBackendClock clock = {});

}  // namespace kz::lib_server

#include "lib_server/lan_backend_answer.inl"
