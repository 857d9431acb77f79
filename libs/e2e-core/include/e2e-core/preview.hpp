// Decrypted previews: plaintext temporary files inside a preview folder the caller owns, for
// consumers that cannot read byte ranges (frame capture, previews of vault media).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "e2e-core/result.hpp"

namespace kz::e2e_core {

struct PreparePreviewRequest {
  std::string session_id;
  std::string input_path;
};

struct PreparePreviewResponse {
  std::string temp_path;
  std::string vault_id;
  std::string file_id;
  uint64_t plaintext_size = 0;
};

struct CleanupPreviewRequest {
  std::string temp_path;
};

// Free space beyond the encrypted file's size that a preview must leave.
inline constexpr uint64_t kPreviewFreeSpaceMargin = 512ull * 1024 * 1024;

// Answers the bytes available on the volume of a folder (tests substitute their own).
using FreeSpaceProbe = std::function<Result<uint64_t>(const std::filesystem::path&)>;

// Checks free space, then decrypts the input into a new file directly inside `preview_dir`.
Result<PreparePreviewResponse> prepare_preview(const std::filesystem::path& preview_dir, std::string_view vault_id,
                                               std::span<const uint8_t> vault_key,
                                               const PreparePreviewRequest& request,
                                               const FreeSpaceProbe& free_space = {});

// Deletes a preview file, refusing any path outside `preview_dir`.
Result<void> cleanup_preview(const std::filesystem::path& preview_dir, const CleanupPreviewRequest& request);

// Creates the preview folder and its parents; "failed to create preview cache dir: " + error.
Result<void> ensure_preview_dir(const std::filesystem::path& preview_dir);

// True when `path`, with "." dropped and ".." cancelling the component before it, lies inside
// `dir` (compared component by component).
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& dir);

Result<PreparePreviewRequest> prepare_preview_request_from_json(const nlohmann::json& j);
Result<CleanupPreviewRequest> cleanup_preview_request_from_json(const nlohmann::json& j);
void to_json(nlohmann::ordered_json& j, const PreparePreviewResponse& r);

}  // namespace kz::e2e_core
