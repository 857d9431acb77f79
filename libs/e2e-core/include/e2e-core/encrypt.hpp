// Whole-file encryption into the KZIB format, chunk by chunk, resumable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "e2e-core/result.hpp"

namespace kz::e2e_core {

struct EncryptFileRequest {
  std::string session_id;
  std::string input_path;
  std::optional<std::string> output_path;
  std::optional<std::string> output_filename_prefix;
  std::optional<std::string> output_filename_suffix;
  // The name the plaintext is read by when it is not `input_path`: the very file a caller opened
  // ("/proc/self/fd/N"), whatever lies at `input_path` meanwhile. `input_path` stays the name
  // the file is known by (its sealed metadata, its format, the resume checkpoint).
  std::optional<std::string> read_from;
};

struct EncryptFileResponse {
  std::string output_path;
  std::string vault_id;
  std::string file_id;
  uint64_t plaintext_size = 0;
  uint64_t encrypted_size = 0;
};

// Called after each chunk is handed to the output (plaintext bytes done, total).
using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;

struct EncryptOptions {
  // An existing output file is kept unless the caller re-seals a file it owns (thumbnails,
  // covers); then the finished file replaces it.
  bool replace_existing = false;
  ProgressFn on_progress;
};

// Encrypts the request's input for the vault. The finished file is flushed to the device,
// renamed into place and its folder flushed before this answers, so a caller may then rely on it
// (for example to queue deletion of the source).
Result<EncryptFileResponse> encrypt_file(std::string_view vault_id, std::span<const uint8_t> vault_key,
                                         const EncryptFileRequest& request, const EncryptOptions& options = {});

// Chunk size of a new file by its source size: <= 16 MiB small, <= 256 MiB medium, else large.
uint32_t chunk_size_for(uint64_t source_size);

// A new random UUID v4 (36 characters).
std::string new_file_id();

// Validated (prefix, suffix); an empty result counts as absent. Errors
// "output_filename_prefix " / "output_filename_suffix " + the reason.
struct OutputNameAffixes {
  std::optional<std::string> prefix;
  std::optional<std::string> suffix;
};
Result<OutputNameAffixes> output_name_affixes(const EncryptFileRequest& request);

// JSON forms (snake_case keys, in order).
Result<EncryptFileRequest> encrypt_request_from_json(const nlohmann::json& j);
void to_json(nlohmann::ordered_json& j, const EncryptFileResponse& r);

}  // namespace kz::e2e_core
