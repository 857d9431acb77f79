// Adding one file on disk to an existing item as a further resource (a second format, a
// subtitle, a cover). The file is refused, shared with the item that already catalogues it, or
// catalogued as new; a file-less item takes its first alternate as its own primary file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "media_lib/database.hpp"
#include "media_lib/import_service.hpp"
#include "media_lib/media/resource_role.hpp"
#include "media_lib/media/service_result.hpp"

namespace kz::app_support {
class Runtime;
}

namespace kz::media_lib {

inline constexpr std::string_view kAttachTrashedItemText = "items in the trash cannot take new resources";
inline constexpr std::string_view kAttachItemNotFoundText = "item not found";
inline constexpr std::string_view kAttachAlreadyAttachedText = "that file is already attached to this item";
inline constexpr std::string_view kAttachAlreadyInLibraryText =
    "that file is already in the library \u2014 add it from the library instead";

struct AttachRequest {
  int64_t item_id = 0;
  std::filesystem::path path;
  std::optional<int64_t> endpoint_id;  // the storage endpoint of the path, when resolved
  ResourceRole role = ResourceRole::alternate();
  ImportStorage storage;  // managed: the file is adopted into the content store at store_root
};

struct AttachOutcome {
  int64_t resource_id = 0;  // the new resource, or the primary resource it filled
  bool item_encrypted = false;
  bool operator==(const AttachOutcome&) const = default;
};

// The attachment itself. Refusals are invalid-input errors with the texts above; a database
// failure rolls the whole attachment back.
SvcResult<AttachOutcome> attach_file_to_item(Database& db, app_support::Runtime& runtime, const AttachRequest& request);

// attach_file_to_item under the process's import lock (waiting for a running import as long as
// it takes); counts as an import run whatever the outcome.
SvcResult<AttachOutcome> import_generated_file(Database& db, app_support::Runtime& runtime,
                                               const AttachRequest& request);

}  // namespace kz::media_lib
