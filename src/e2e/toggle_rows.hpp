// The catalogue side of moving one file of a medium into or out of a vault: the location that
// held the old file names the new one, the medium's rows change scope, the other locations of
// the same physical file follow it. One database transaction per file.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media_lib/database.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/media_repository.hpp"

namespace kz::e2e {

inline constexpr std::string_view kCryptoScheme = "kzib-v1";
// The application's own store endpoint.
inline constexpr int64_t kLocalStoreEndpoint = 1;

using ScopeBytes = std::array<uint8_t, 16>;

// What one file step wrote, for the rows.
struct ToggledFile {
  std::string new_path;
  std::string storage_kind;                    // "vault", "managed" or "reference"
  ScopeBytes scope_tag{};                      // the vault's tag, or zeros (public)
  std::optional<std::string> crypto_location;  // encrypting only: "in_place" / "app_data"
  std::optional<std::string> source_handling;  // encrypting only: "delete_source" / "keep_source"
  std::optional<int64_t> original_format_code;
  bool encrypting = false;
};

// The predicate over locations l and lo that they hold the same physical file.
std::string same_file_location_sql();

// A failure of the row rewrite; `committed` when the rows were written and only reloading the
// medium afterwards failed (the rows then name the new file).
struct ToggleRowsError {
  sqlite::Error error;
  bool committed = false;
};

// Rewrites the rows of `file` (a file of medium `media_id`) in one transaction and answers the
// medium reloaded after the commit.
std::expected<media_lib::MediaItem, ToggleRowsError> rewrite_toggled_location(media_lib::Database& db,
                                                                              const media_lib::AssetFileRow& file,
                                                                              int64_t media_id,
                                                                              const ToggledFile& change);

// The other media whose primary resource is on the same physical file as the location, in id
// order.
sqlite::Result<std::vector<int64_t>> media_anchored_on_location(media_lib::Database& db, int64_t location_id);

}  // namespace kz::e2e
