// Adopting files that already sit in a backup folder (filled elsewhere, or before the library
// knew it): each file whose SHA-256 matches a copy the library knows is recorded as a verified
// copy on the folder's endpoint. And the count of an item's unencrypted copies outside its own
// places, by device.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app-file/file_util.hpp"
#include "app-support/cancellation.hpp"
#include "media_lib/database.hpp"

namespace kz::app_support {
struct BusState;
}

namespace kz::media_lib {

// A file counts in one of claimed, already known, unmatched and failures. `own_files` tells
// which of the unmatched ones are no strangers: each is itself a file the library records (an
// item's own file, or a copy it keeps), never adopted as a copy of anything.
struct MediaClaimReport {
  std::string endpoint_label;
  int64_t claimed = 0;
  int64_t already_known = 0;
  int64_t unmatched = 0;
  std::vector<std::string> failures;
  int64_t own_files = 0;
};

struct PlaintextCopies {
  int64_t count = 0;
  std::vector<std::string> devices;  // distinct endpoint labels, ascending byte order
};

nlohmann::ordered_json media_claim_report_json(const MediaClaimReport& report);
nlohmann::ordered_json plaintext_copies_json(const PlaintextCopies& copies);

// What a claim runs with: where its progress goes ("media:backup-progress" of kind "claim": the
// files found while it walks, then the files examined of the files found, with the copies
// claimed so far) and the token that stops it (the process's: a claim of a whole disk must not
// hold up the exit).
struct ClaimContext {
  const app_support::BusState* bus = nullptr;
  app_support::CancellationToken stop;
};

// The regular files below `root` (links not followed, the hidden temporaries of a backup in
// progress passed over), collected before any is examined. Folders on the kernel's virtual file
// systems (proc, sysfs, devtmpfs, cgroup and the like) are never entered: what they hold are no
// files of a user, and reading some of them blocks for ever.
struct ClaimWalk {
  std::vector<std::filesystem::path> files;
  bool stopped = false;  // the token fired before the walk was done
};
// The walk asks `walk` (made of the context's token when none is given) before every entry, so
// it ends within one entry of the token's cancellation.
ClaimWalk collect_claim_files(const std::filesystem::path& root, const ClaimContext& context,
                              app_support::WalkStop* walk = nullptr);

// Fails when the folder cannot be registered or the claim was stopped (the token is asked before
// every entry walked, every file examined and every piece of a file hashed); every per-file
// problem is one failure text. Never moves, changes or deletes a file.
std::expected<MediaClaimReport, app_file::FileUtilError> claim_backup_copies(Database& db,
                                                                            const std::filesystem::path& folder,
                                                                            const ClaimContext& context = {});

sqlite::Result<PlaintextCopies> plaintext_backup_copies(Database& db, int64_t media_id);

}  // namespace kz::media_lib
