// Whole-file decryption of KZIB files, chunked (resumable) or single-shot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "e2e-core/encrypt.hpp"
#include "e2e-core/file_format.hpp"
#include "e2e-core/io.hpp"
#include "e2e-core/result.hpp"

namespace kz::e2e_core {

struct DecryptFileRequest {
  std::string session_id;
  std::string input_path;
  std::optional<std::string> output_path;
};

struct DecryptFileResponse {
  std::string output_path;
  std::string vault_id;
  std::string file_id;
  uint64_t plaintext_size = 0;
};

struct DecryptOptions {
  // An explicit output path that names an existing file is refused unless this is set.
  bool replace_existing = false;
  ProgressFn on_progress;
};

// Decrypts the request's input with the session's vault id and key. Without an output path the
// plaintext returns to the source path sealed in the header (or a name beside the input),
// never over an existing file. A chunked file grows in a partial file that takes the output's
// name only once whole; a run cut short keeps it with its checkpoint for the next call, unless
// the input showed itself damaged (cut short, altered, bytes added): no call could finish it.
Result<DecryptFileResponse> decrypt_file(std::string_view vault_id, std::span<const uint8_t> vault_key,
                                         const DecryptFileRequest& request, const DecryptOptions& options = {});

// Writes the whole plaintext of the payload at the source's position to the sink.
Result<void> decrypt_payload(FileSource& source, ByteSink& sink, const FileHeader& header,
                             std::span<const uint8_t> file_key, const ProgressFn& on_progress = {});

// Writes the plaintext from chunk `start_index` (`done` plaintext bytes already written); the
// source must be positioned at that chunk. Fails on trailing bytes after the last chunk.
Result<void> decrypt_chunked_payload(FileSource& source, ByteSink& sink, const FileHeader& header,
                                     std::span<const uint8_t> file_key, std::span<const uint8_t> payload_nonce,
                                     uint32_t start_index, uint64_t done, const ProgressFn& on_progress = {});

// The extension of a format code (1 png ... 16 heic), or none.
std::optional<std::string_view> extension_for_format_code(uint64_t code);

// The header's format code's extension, else that of the input path's own extension, else none.
std::optional<std::string> decrypted_extension(std::optional<uint16_t> original_format_code,
                                               const std::filesystem::path& input_path);

// The metadata sealed in the header, or none when absent or unreadable.
std::optional<FileMetadataPayload> open_file_metadata(const FileHeader& header, std::span<const uint8_t> file_key);

Result<DecryptFileRequest> decrypt_request_from_json(const nlohmann::json& j);
void to_json(nlohmann::ordered_json& j, const DecryptFileResponse& r);

}  // namespace kz::e2e_core
