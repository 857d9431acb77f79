// The one-time probe of a file entering the library: what it is, how big, its pixels, playing
// time and capture facts, and the SHA-256 of its bytes; the result is the record that the
// catalogue turns into rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "media_lib/content/content_dao.hpp"
#include "media_lib/media/dao/location_dao.hpp"

namespace kz::app_support {
class CancellationToken;
}

namespace kz::media_lib {

// One file to catalogue: probed as a reference copy, completed by the import workflow.
struct FileMapping {
  std::filesystem::path path;  // where the file is now (an adopted file: its blob)
  std::string file_name;
  std::optional<int64_t> endpoint_id;  // none: the local root endpoint
  std::optional<int64_t> folder_id;
  StorageKind storage_kind = StorageKind::Reference;
  bool is_vault = false;  // a file of the encrypted format
  std::optional<std::string> content_hash;
  int64_t byte_size = 0;
  std::optional<int64_t> modified_at_ms;
  std::optional<int64_t> created_at_ms;
  std::optional<int64_t> mime_code;
  std::optional<int64_t> file_type;
  std::optional<int64_t> original_format_code;  // of an encrypted file: the plaintext's format
  std::optional<ProbedMediaFacts> media;        // present when the media probe answered
  std::optional<int64_t> captured_at_ms;
  ContentCaptureFacts capture;
  std::optional<int64_t> device_id;
  std::optional<int64_t> inode;
};

struct ProbeOptions {
  bool hash = true;  // imports hash; off only where a later pass fills the content in
  const app_support::CancellationToken* cancel = nullptr;
  std::atomic<uint64_t>* bytes_read = nullptr;  // advanced by every chunk hashed
};

struct ProbeError {
  enum class Kind { Failed, Cancelled };
  Kind kind = Kind::Failed;
  std::string message;
  bool cancelled() const { return kind == Kind::Cancelled; }
};

// Refuses anything but a regular file before opening it; a read error fails the probe.
std::expected<FileMapping, ProbeError> probe_new_file(const std::filesystem::path& path, const ProbeOptions& options = {});

// SHA-256 of a regular file's bytes as 64 lower-case hex digits, read as the probe reads
// (256 KiB at a time, the token looked at between chunks: a stop gives Cancelled).
struct FileDigest {
  std::string hex;
  int64_t bytes = 0;  // the number of bytes hashed
};
std::expected<FileDigest, ProbeError> hash_file_contents(const std::filesystem::path& path,
                                                         const ProbeOptions& options = {});

// The catalogue's file type (1 image, 2 video, 3 document, 4 audio) of a format code; none for
// an unknown one.
std::optional<int64_t> file_type_of_format(int64_t format_code);

}  // namespace kz::media_lib
