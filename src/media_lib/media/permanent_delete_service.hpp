// The end of an item's life in the library. A permanent delete sends the item's own plain files
// to the desktop trash (from the place they came from when they wait in the app trash), deletes
// its encrypted copies, leaves content-store blobs to the store's collection and tombstones its
// rows; an unlink tombstones the rows and leaves the user's file where it is. Both are whole
// per item: a refused or failed delete puts back what it had sent away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "media_lib/database.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/service_result.hpp"

namespace kz::platform {
class SystemTrash;
}

namespace kz::media_lib {

struct PermanentDeleteOutcome {
  enum class Kind : uint8_t { Deleted, TrashRefused, CopiesOffline };
  Kind kind = Kind::Deleted;
  std::string detail;               // TrashRefused: the desktop trash's failure text
  std::vector<std::string> labels;  // CopiesOffline: the labels of the unreachable copies, each once

  static PermanentDeleteOutcome deleted() { return {}; }
  std::string labels_text() const;  // the labels joined by ", "
};

// Deletes one item for good (see above). Nothing changes when one of its own copies cannot be
// reached (CopiesOffline) or the desktop trash refuses a file (TrashRefused: every file already
// sent there is put back, the item stays whole). Ciphertext is deleted only once the rows are
// tombstoned, and only a file that reads as this system's encrypted format.
// The item's intent record lives beside `trash_dir`.
SvcResult<PermanentDeleteOutcome> permanently_delete_media(const std::filesystem::path& trash_dir, Database& db,
                                                           const MediaItem& item, bool purge,
                                                           platform::SystemTrash& trash);

// Deletes many items for good in one call, each as permanently_delete_media does, under one
// intent record for the whole call and one flush of each file system at its end. Answers one
// outcome per item, in order; an item refused or failed is whole again and never stops the
// others. An item given twice is deleted once (the second answers as the first).
std::vector<SvcResult<PermanentDeleteOutcome>> permanently_delete_media_batch(const std::filesystem::path& trash_dir,
                                                                              Database& db,
                                                                              std::span<const MediaItem> items,
                                                                              bool purge,
                                                                              platform::SystemTrash& trash);

// Tombstones the item's rows, leaving its files alone, except the ciphertext of an encrypted
// item kept in the application's vault area (`vault_media_dir`) when no other item shares it.
SvcResult<void> unlink_media_workflow(const std::filesystem::path& trash_dir, Database& db, const MediaItem& item,
                                      const std::filesystem::path& vault_media_dir);

// What emptying the trash would touch.
struct EmptyTrashPreview {
  int64_t count = 0;
  int64_t encrypted_count = 0;
  int64_t total_bytes = 0;
};
EmptyTrashPreview preview_trash(std::span<const MediaItem> trashed);

}  // namespace kz::media_lib
