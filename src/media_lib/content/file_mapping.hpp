// From a probed file to catalogue rows: adoption into the content store (when the library keeps
// its own copies) and the one operation that turns a file into an item with its resource,
// shared content row, copy and this installation's observation of it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media_lib/content/content_dao.hpp"
#include "media_lib/content/file_probe.hpp"
#include "media_lib/media/dao/location_dao.hpp"
#include "sqlite/sqlite.hpp"

namespace kz::app_support {
class Runtime;
}

namespace kz::media_lib {

// Probes the file on the blocking pool and, when a managed copy is wanted and possible, places
// it in the content store (the mapping then names the blob). A content-store problem never
// fails it: the file stays a reference copy. Failure: the probe's error, or
// "import prepare task failed: " and the reason when the task cannot be joined.
std::expected<FileMapping, ProbeError> adopt_into_content_store(app_support::Runtime& runtime,
                                                                const std::filesystem::path& path, bool managed,
                                                                const std::filesystem::path& store_root,
                                                                const ProbeOptions& options = {});

// The blocking body of adopt_into_content_store.
std::expected<FileMapping, ProbeError> adopt_file(const std::filesystem::path& path, bool managed,
                                                  const std::filesystem::path& store_root, const ProbeOptions& options);

// The content row facts of the mapping; none for a vault copy or a file without hash.
std::optional<ContentFacts> content_facts_from_probe(const FileMapping& mapping);

struct SavedMapping {
  int64_t item_id = 0;
  bool created = false;  // false: an item that already holds this copy was answered
  bool operator==(const SavedMapping&) const = default;
};

// Writes the item, its resource, the content row, the copy and the observation with one
// revision stamp, on the connection given (the caller's transaction where it has one). A copy
// the library already records (the same blob, or the same reference location) answers the
// holding item with created = false and writes nothing.
sqlite::Result<SavedMapping> save_file_mapping(sqlite::Connection& conn, const FileMapping& mapping,
                                               std::string_view library_id);

// save_file_mapping for each mapping in turn, written a table at a time: a few statements for
// the whole list instead of a few per file (each statement that fires the catalogue's triggers
// opens a statement journal, and the text indexes write what they hold at each one). The rows
// are those the calls one after the other would write, and each table's change-log entries come
// in the list's order; a mapping naming a copy written earlier in the list answers that item.
// A failure leaves part of the list written: the caller's transaction must be rolled back whole.
sqlite::Result<std::vector<SavedMapping>> save_file_mappings(sqlite::Connection& conn,
                                                             std::span<const FileMapping* const> mappings,
                                                             std::string_view library_id);

// The copy that records the mapped file for its resource, in the scope, endpoint and folder
// given (a managed copy is named by its blob key).
NewLocation location_of(const FileMapping& mapping, const ScopeTag& scope_tag, int64_t resource_id, int64_t endpoint,
                        std::optional<int64_t> folder_id, const std::optional<std::string>& blob_key, int64_t now);

// The usual file extension of a format code ("jpg", "mov", ...); none for an unknown code.
std::optional<std::string_view> extension_for_format_code(int64_t code);

}  // namespace kz::media_lib
