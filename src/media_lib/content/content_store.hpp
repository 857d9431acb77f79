// The content store: the library's own copies of files, each named by the SHA-256 of its bytes
// under two shard folders ("ab/cd/abcd...ef.jpg"). Placing a file reuses a blob of the same
// content when there is one; otherwise the bytes are copied beside the blob's name, checked
// against the hash while they are written, flushed and renamed into place, so a name never
// holds bytes that do not hash to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kz::app_support {
class CancellationToken;
}

namespace kz::media_lib {

// Blobs at most this large are re-hashed by the store check.
inline constexpr uint64_t kGcBlobMaxBytes = 64ull * 1024 * 1024;

// The hint trimmed, leading dots removed, ASCII lower-cased; "blob" unless 1 to 8 ASCII letters
// and digits remain.
std::string normalize_blob_extension(std::optional<std::string_view> hint);

// The hash a blob's file name carries: a stem of exactly 64 lower-case hex digits.
std::optional<std::string> blob_hash_from_file_name(const std::filesystem::path& path);

struct BlobFile {
  std::string hash;
  std::filesystem::path path;
  bool operator==(const BlobFile&) const = default;
};

// Every blob below the root: regular files (links not followed) named by a hash. Entries that
// cannot be read are skipped.
std::vector<BlobFile> list_blob_files(const std::filesystem::path& root);

// The next listed blob, from `it` on, whose hash is in `hashes` and whose size (links followed)
// is at most 64 MiB; `it` is left after it. None when the listing is exhausted.
std::optional<BlobFile> next_gc_blob_candidate(std::vector<BlobFile>::const_iterator& it,
                                               std::vector<BlobFile>::const_iterator end,
                                               const std::unordered_set<std::string>& hashes);

struct BlobPlacement {
  std::filesystem::path path;
  bool reused = false;  // an existing blob was taken; nothing was copied
};

struct BlobError {
  enum class Kind { Failed, Cancelled, Changed };
  Kind kind = Kind::Failed;
  std::string message;
};

struct BlobCopyOptions {
  const app_support::CancellationToken* cancel = nullptr;
  std::atomic<uint64_t>* bytes_copied = nullptr;
};

// The blob that holds the source's content: an existing one ("<hash>.blob" first, then any
// regular file of the shard folder named by the hash), else a verified copy named with the
// normalised extension hint. The source is never changed. A source whose bytes no longer hash
// to `hash` gives Changed and leaves nothing behind; so do a cancelled and a failed copy.
// Blocking file I/O: run it on the blocking pool.
std::expected<BlobPlacement, BlobError> resolve_blob_path(const std::filesystem::path& root,
                                                          const std::filesystem::path& source, std::string_view hash,
                                                          std::optional<std::string_view> extension_hint,
                                                          const BlobCopyOptions& options = {});

}  // namespace kz::media_lib
