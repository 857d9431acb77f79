// Partial output files and their resume checkpoints, shared by encryption and decryption.
//
// For an output path P the work grows in P + ".partial"; P + ".partial.checkpoint.json" records
// what the partial file belongs to (identity, not progress: progress is the partial file's
// length). Only a finished file appears under P.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "e2e-core/result.hpp"

namespace kz::e2e_core {

struct SourceStat {
  uint64_t size = 0;
  std::optional<uint64_t> modified_ms;  // none when unknown or before the epoch
};

struct PartialPaths {
  std::filesystem::path partial;
  std::filesystem::path checkpoint;
};

struct ResumeCheckpoint {
  std::string mode;               // "encrypt" or "decrypt"
  std::string input_path_digest;  // SHA-256 hex of the input path text as given
  uint64_t source_size = 0;
  std::optional<uint64_t> source_modified_ms;
  std::string vault_id;
  std::string file_id;
  uint64_t plaintext_size = 0;
  uint32_t chunk_size = 0;
  std::string nonce_strategy;
  std::string aad_mode;

  bool operator==(const ResumeCheckpoint&) const = default;
};

// "failed to stat source file: " + error.
Result<SourceStat> stat_source(const std::filesystem::path& path);

PartialPaths partial_paths(const std::filesystem::path& output);

ResumeCheckpoint build_checkpoint(std::string_view mode, std::string_view input_path, const SourceStat& source,
                                  std::string_view vault_id, std::string_view file_id, uint64_t plaintext_size,
                                  uint32_t chunk_size, std::string_view nonce_strategy, std::string_view aad_mode);

inline bool checkpoint_matches(const ResumeCheckpoint& a, const ResumeCheckpoint& b) { return a == b; }

// The stored checkpoint, only when the partial file exists and the checkpoint reads and decodes.
std::optional<ResumeCheckpoint> read_checkpoint(const PartialPaths& paths);

// Compact JSON, keys in order; and its decoding.
std::string encode_checkpoint(const ResumeCheckpoint& checkpoint);
Result<ResumeCheckpoint> decode_checkpoint(std::string_view json);

// Writes through a temporary sibling renamed into place;
// "failed to persist resume checkpoint: " + error.
Result<void> write_checkpoint(const std::filesystem::path& checkpoint_path, const ResumeCheckpoint& checkpoint);

// Removes the partial file and the checkpoint, ignoring failures.
void remove_partial_files(const PartialPaths& paths);

// Renames the (already flushed) partial file onto the output and flushes the output's folder,
// then removes the checkpoint. An existing output file is replaced only when `replace_existing`;
// otherwise the rename fails. "failed to replace output file: " + error.
Result<void> finalize_partial(const PartialPaths& paths, const std::filesystem::path& output, bool replace_existing);

}  // namespace kz::e2e_core
