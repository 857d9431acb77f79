/*
 * Keeps the on-disk state that lets an interrupted encryption or decryption continue: a partial
 * output beside the target, and a JSON checkpoint describing the job that wrote it. partial_paths
 * derives both names from the output path. A checkpoint goes to disk through a temporary file and
 * a rename, and reading one yields nothing whenever either file is missing or the text does not
 * decode. At the end, finalize_partial moves the partial file onto the output and drops the
 * checkpoint last, while remove_partial_files abandons both.
 */
#include "e2e-core/resume.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "e2e-core/config.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-core/io.hpp"
#include "fs-support/write_gate.hpp"
#include "json_util.hpp"
#include "util-common/file_name.hpp"
#include "util-common/id.hpp"

namespace kz::e2e_core {

namespace fs = std::filesystem;
namespace fss = kz::fs_support;

Result<SourceStat> stat_source(const fs::path& path) {
  struct stat st{};
  // stat follows symbolic links, so the size and time describe the target file rather than the
  // link.
  if (::stat(path.c_str(), &st) != 0)
    return fail("failed to stat source file: " + std::error_code(errno, std::generic_category()).message());
  SourceStat out;
  out.size = static_cast<uint64_t>(st.st_size);
  // A time before 1970 leaves modified_ms empty, because a negative second count would wrap to a
  // huge unsigned value. As an example, 5 s and 250,000,000 ns give 5250.
  if (st.st_mtim.tv_sec >= 0)
    out.modified_ms = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  return out;
}

PartialPaths partial_paths(const fs::path& output) {
  const CoreConfig& config = core_config();
  // Suffixes are appended to the whole name instead of replacing its extension: with the tests'
  // configuration, /x/out.kze gives /x/out.kze.partial and /x/out.kze.partial.checkpoint.json.
  // Staying in the output's directory lets finalize_partial finish with a plain rename.
  fs::path partial(output.native() + config.partial_suffix);
  fs::path checkpoint(partial.native() + config.checkpoint_suffix);
  return {std::move(partial), std::move(checkpoint)};
}

ResumeCheckpoint build_checkpoint(std::string_view mode, std::string_view input_path, const SourceStat& source,
                                  std::string_view vault_id, std::string_view file_id, uint64_t plaintext_size,
                                  uint32_t chunk_size, std::string_view nonce_strategy, std::string_view aad_mode) {
  ResumeCheckpoint c;
  c.mode = mode;
  // Only a digest of the path is stored, so the checkpoint does not spell out where the source
  // lies. The digest covers the text as given: another spelling of the same path counts as a
  // different input.
  c.input_path_digest = util::hex_encode(sha256(input_path));
  c.source_size = source.size;
  c.source_modified_ms = source.modified_ms;
  c.vault_id = vault_id;
  c.file_id = file_id;
  c.plaintext_size = plaintext_size;
  c.chunk_size = chunk_size;
  c.nonce_strategy = nonce_strategy;
  c.aad_mode = aad_mode;
  return c;
}

std::string encode_checkpoint(const ResumeCheckpoint& c) {
  detail::OrderedJson j = detail::OrderedJson::object();
  j["mode"] = c.mode;
  j["input_path_digest"] = c.input_path_digest;
  j["source_size"] = c.source_size;
  // An unknown time is written as an explicit null, so it stays distinct from a real time of 0.
  j["source_modified_ms"] = c.source_modified_ms ? detail::OrderedJson(*c.source_modified_ms) : detail::OrderedJson(nullptr);
  j["vault_id"] = c.vault_id;
  j["file_id"] = c.file_id;
  j["plaintext_size"] = c.plaintext_size;
  j["chunk_size"] = c.chunk_size;
  j["nonce_strategy"] = c.nonce_strategy;
  j["aad_mode"] = c.aad_mode;
  return detail::dump_compact(j);
}

// Required fields must be present with the right type, or decoding fails. The modification time is
// the exception: a missing key reads the same as null. Unknown keys are ignored.
Result<ResumeCheckpoint> decode_checkpoint(std::string_view json) {
  KZ_E2E_TRY(j, detail::parse_json_strict(json));
  if (auto r = detail::require_object(j, "struct ResumeCheckpoint"); !r) return fail(r.error());
  ResumeCheckpoint c;
  KZ_E2E_TRY(mode, detail::req_string(j, "mode"));
  KZ_E2E_TRY(digest, detail::req_string(j, "input_path_digest"));
  KZ_E2E_TRY(source_size, detail::req_u<uint64_t>(j, "source_size"));
  KZ_E2E_TRY(modified, detail::opt_u<uint64_t>(j, "source_modified_ms"));
  KZ_E2E_TRY(vault_id, detail::req_string(j, "vault_id"));
  KZ_E2E_TRY(file_id, detail::req_string(j, "file_id"));
  KZ_E2E_TRY(plaintext_size, detail::req_u<uint64_t>(j, "plaintext_size"));
  KZ_E2E_TRY(chunk_size, detail::req_u<uint32_t>(j, "chunk_size"));
  KZ_E2E_TRY(strategy, detail::req_string(j, "nonce_strategy"));
  KZ_E2E_TRY(aad_mode, detail::req_string(j, "aad_mode"));
  c.mode = std::move(mode);
  c.input_path_digest = std::move(digest);
  c.source_size = source_size;
  c.source_modified_ms = modified;
  c.vault_id = std::move(vault_id);
  c.file_id = std::move(file_id);
  c.plaintext_size = plaintext_size;
  c.chunk_size = chunk_size;
  c.nonce_strategy = std::move(strategy);
  c.aad_mode = std::move(aad_mode);
  return c;
}

std::optional<ResumeCheckpoint> read_checkpoint(const PartialPaths& paths) {
  core_config();
  std::error_code ec;
  // Both files are needed: a checkpoint without its partial file has nothing to continue, and a
  // partial file without a checkpoint cannot be tied to a job.
  if (!fs::is_regular_file(paths.partial, ec) || !fs::is_regular_file(paths.checkpoint, ec)) return std::nullopt;
  auto source = FileSource::open(paths.checkpoint, 4096);
  if (!source) return std::nullopt;
  auto size = source->size();
  // The limit of 1 MiB is checked before the buffer is allocated, so an oversized file costs no
  // memory.
  if (!size || *size > 1024 * 1024) return std::nullopt;
  std::string text(*size, '\0');
  if (!source->read_exact(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()))) return std::nullopt;
  auto decoded = decode_checkpoint(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

Result<void> write_checkpoint(const fs::path& checkpoint_path, const ResumeCheckpoint& checkpoint) {
  core_config();
  std::string json;
  // Building the JSON can throw, and the catch turns that into the error result callers expect.
  try {
    json = encode_checkpoint(checkpoint);
  } catch (const std::exception& e) {
    return fail(std::string("failed to serialize resume checkpoint: ") + e.what());
  }
  if (auto r = fss::create_parent_dir(checkpoint_path); !r)
    return fail("failed to persist resume checkpoint: " + r.error().message());
  // A fresh id in the name keeps two writers off each other's temporary file. The old checkpoint
  // stays in place until the rename, so a crash during the write leaves it readable.
  const fs::path tmp(checkpoint_path.native() + "." + util::new_uuid_simple() + ".tmp");
  if (auto r = fss::gate_write(tmp, json); !r) {
    (void)fss::gate_remove_file_if_exists(tmp);
    return fail("failed to persist resume checkpoint: " + r.error().message());
  }
  if (auto r = fss::gate_rename(tmp, checkpoint_path); !r) {
    (void)fss::gate_remove_file_if_exists(tmp);
    return fail("failed to persist resume checkpoint: " + r.error().message());
  }
  return {};
}

// Removal is best effort: results are dropped, and a file that is already gone is no error.
void remove_partial_files(const PartialPaths& paths) {
  (void)fss::gate_remove_file_if_exists(paths.partial);
  (void)fss::gate_remove_file_if_exists(paths.checkpoint);
}

Result<void> finalize_partial(const PartialPaths& paths, const fs::path& output, bool replace_existing) {
  // Without replace_existing, an output that already exists makes the rename fail instead of being
  // overwritten. The partial file and checkpoint are then still there for another attempt.
  auto renamed = replace_existing ? fss::gate_rename(paths.partial, output) : fss::gate_rename_noreplace(paths.partial, output);
  if (!renamed) return fail("failed to replace output file: " + renamed.error().message());
  // The new name is durable before anyone may act on it (for example delete the source).
  if (auto r = fss::sync_dir(util::non_empty_parent(output)); !r)
    return fail("failed to replace output file: " + r.error().message());
  (void)fss::gate_remove_file_if_exists(paths.checkpoint);
  return {};
}

}  // namespace kz::e2e_core
