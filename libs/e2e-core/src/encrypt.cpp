/*
 * Encrypts a file into the chunked vault format through a partial file and a checkpoint, so that
 * an interrupted run can continue. A run either resumes a partial file that was proven to match
 * its source or begins again with a new key and header; both give a WriteState, from which one
 * loop seals the remaining chunks. The header goes to disk before any chunk and already states the
 * plaintext size, so the loop compares the bytes it read with that size. The partial file takes
 * the output name after the loop has synced and closed it.
 */
#include "e2e-core/encrypt.hpp"

#include <algorithm>
#include <filesystem>

#include "e2e-core/base64.hpp"
#include "e2e-core/config.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-core/file_format.hpp"
#include "e2e-core/io.hpp"
#include "e2e-core/resume.hpp"
#include "fs-support/file_info.hpp"
#include "fs-support/write_gate.hpp"
#include "json_util.hpp"
#include "observability/log.hpp"
#include "util-common/file_name.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::e2e_core {

namespace fs = std::filesystem;
namespace fss = kz::fs_support;

namespace {

constexpr const char* kEncryptTarget = "e2e_core::encrypt";
// Both limits are inclusive: a source of exactly 16 MiB still gets the small chunk size, and one
// byte more gets the medium one.
constexpr uint64_t kSmallLimit = 16ull * 1024 * 1024;
constexpr uint64_t kMediumLimit = 256ull * 1024 * 1024;

// What the chunk loop continues from.
struct WriteState {
  // Must equal the header already written to the partial file, because the associated data of the
  // chunks is built from it.
  FileHeader header;
  SecretBytes file_key;
  Bytes payload_nonce;
  // next_index and input_offset move together: they are the number of sealed chunks and the
  // plaintext bytes in them. After two chunks of 100 bytes they are 2 and 200.
  uint32_t next_index = 0;
  uint64_t input_offset = 0;
};

// Resolves links and relative parts so that the path still makes sense from another working
// directory. If that fails, the input is kept as given. The text is sealed into the metadata,
// where decryption takes it as its first choice of output path.
std::string source_path_text(const std::string& input) {
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(input), ec);
  return util::to_utf8_lossy(ec ? input : resolved.native());
}

// Whether the payload already in a partial file is what this run would write: every complete
// chunk authenticates under the file key (its tag, nonce and associated data) and opens to the
// source's bytes at its offset, and the bytes of a cut-off last chunk equal the sealing of the
// source's next chunk. Only then may the run continue after them: the finished file is then
// authenticated whole before anyone relies on it (the cleanup pass deletes the plaintext
// source), and no chunk nonce ever seals two different plaintexts.
Result<bool> partial_payload_matches_source(FileSource& partial, const std::string& input_path,
                                            const FileHeader& header, std::span<const uint8_t> file_key,
                                            std::span<const uint8_t> payload_nonce, uint64_t complete_chunks,
                                            uint64_t tail_len) {
  // The partial source must stand at its payload start, as nothing here seeks it. A result of
  // false means that the partial file is unusable and the caller starts over; an error means that
  // the source could not be read or a crypto step failed, which ends the run.
  auto source = FileSource::open(input_path, 64 * 1024);
  if (!source) return fail("failed to open input file: " + source.error());
  const uint64_t size = header.plaintext_size;
  const std::size_t c = header.cipher.chunk_size;
  SecretBytes expected(c);
  SecretBytes opened(c);
  Bytes stored(c + kTagLen);
  Bytes resealed(c + kTagLen);
  uint64_t plain = 0;
  // The bound includes complete_chunks so that one extra round can handle the cut-off chunk. With
  // 250 bytes in chunks of 100, one complete chunk and a tail of 40 bytes, round 0 opens a chunk
  // and round 1 compares the tail. If all the plaintext is covered, plain reaches size and no tail
  // round runs.
  for (uint64_t i = 0; i <= complete_chunks && plain < size; ++i) {
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(c, size - plain));
    const bool is_tail = i == complete_chunks;
    if (is_tail && tail_len == 0) break;
    const std::size_t have = is_tail ? static_cast<std::size_t>(tail_len) : n + kTagLen;
    if (!partial.read_exact(std::span(stored).first(have))) return false;
    if (auto r = source->read_exact(expected.mutable_span().first(n)); !r)
      return fail("failed to read input file chunk: " + r.error());
    KZ_E2E_TRY(nonce, chunk_nonce(payload_nonce, static_cast<uint32_t>(i)));
    KZ_E2E_TRY(aad, chunk_aad(header, static_cast<uint32_t>(i), n));
    // A cut-off chunk has no complete tag and cannot be authenticated. AES-GCM gives the same
    // output for the same key, nonce, associated data and plaintext, so the source's chunk is
    // sealed again and its first bytes are compared with the stored ones.
    if (is_tail) {
      const auto out = std::span(resealed).first(n + kTagLen);
      if (auto r = encrypt_chunk_into(expected.span().first(n), file_key, nonce, as_bytes(aad), out); !r)
        return fail(r.error());
      return std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(have), stored.begin());
    }
    if (!decrypt_chunk_into(std::span(stored).first(n + kTagLen), file_key, nonce, as_bytes(aad),
                            opened.mutable_span().first(n)))
      return false;
    // A valid tag proves that the chunk was sealed with this key, not that the source still holds
    // the same bytes, hence the second comparison.
    if (!std::equal(opened.span().begin(), opened.span().begin() + static_cast<std::ptrdiff_t>(n),
                    expected.span().begin()))
      return false;
    plain += n;
  }
  return true;
}

// Resume point of a partial file whose checkpoint matched, or none to start fresh.
Result<std::optional<WriteState>> try_resume(const PartialPaths& paths, const ResumeCheckpoint& stored,
                                             const std::string& input_path, std::string_view vault_id,
                                             std::span<const uint8_t> vault_key, uint64_t size, uint32_t chunk) {
  // Returned wherever the partial file does not fit this request; the caller then discards it and
  // starts over. Failures to open, measure or truncate it are errors instead.
  const std::optional<WriteState> fresh;
  auto partial = FileSource::open(paths.partial, 64 * 1024);
  if (!partial) return fail("failed to open partial encrypted file: " + partial.error());
  auto read = read_file_header(*partial);
  if (!read) return fresh;
  FileHeader& header = read->header;
  // The chunk size must be the one the checkpoint recorded: the chunk loop sizes its buffers by it.
  if (header.vault_id != vault_id || header.file_id != stored.file_id || header.plaintext_size != size ||
      !is_chunked_header(header) || header.cipher.chunk_size != chunk)
    return fresh;
  auto length = partial->size();
  if (!length) return fail("failed to stat partial encrypted file: " + length.error());
  if (auto r = ensure_supported_file_cipher(header); !r) return fail(r.error());

  // Count the complete chunks already in the partial file (the header's chunk size rules).
  const uint64_t c = header.cipher.chunk_size;
  // Payload bytes on disk, held at 0 if the length does not go past the header, since the
  // subtraction is unsigned.
  const uint64_t present = *length > read->payload_offset ? *length - read->payload_offset : 0;
  uint64_t count = 0, plain = 0, stored_bytes = 0;
  while (plain < size) {
    const uint64_t n = std::min(c, size - plain);
    // A chunk counts only with its full tag. With size 250, chunks of 100 and a payload of 100
    // bytes, one tag and 40 bytes more, the loop ends with count 1, plain 100 and stored_bytes at
    // 100 plus the tag.
    if (stored_bytes + n + kTagLen > present) break;
    stored_bytes += n + kTagLen;
    plain += n;
    ++count;
  }
  // Chunk indexes are 32 bits wide, so this check has to come before count is narrowed further
  // down.
  if (count > UINT32_MAX) return fresh;
  auto slot = find_vault_slot(header.slots);
  if (!slot || !ensure_supported_key_wrap(*slot)) return fresh;
  // The chunks on disk were sealed with the wrapped key in this header, so that key must be
  // recovered to continue. A vault key that does not open it leads to a fresh start, not to an
  // error.
  auto file_key = unwrap_file_key(slot->wrapped_fk_base64, vault_key);
  if (!file_key) return fresh;
  auto nonce = decode_payload_nonce(header.cipher.payload_nonce_base64);
  if (!nonce) return fresh;
  // Bytes of a chunk cut off by the interruption (none when every chunk is complete).
  const uint64_t tail = plain < size ? present - stored_bytes : 0;
  KZ_E2E_TRY(matches, partial_payload_matches_source(*partial, input_path, header, *file_key, *nonce, count, tail));
  if (!matches) {
    KZ_WARN(kEncryptTarget, "[e2e] partial encrypted file does not match its source; encrypting it again from the start");
    return fresh;
  }
  // Even a matching tail is cut off, because the loop seals whole chunks and appends them. The
  // chunk is sealed again under the same nonce, which the comparison above made acceptable by
  // showing that its plaintext is the same. Bytes after a complete last chunk are dropped here
  // too.
  if (present != stored_bytes) {
    if (auto r = fss::gate_truncate(paths.partial, read->payload_offset + stored_bytes); !r)
      return fail("failed to truncate partial encrypted file: " + r.error().message());
  }
  KZ_DEBUG(kEncryptTarget, "[e2e] resuming encrypt from chunk {} ({} plaintext bytes already written)", count, plain);
  return std::optional<WriteState>(
      WriteState{std::move(header), std::move(*file_key), std::move(*nonce), static_cast<uint32_t>(count), plain});
}

// Discards earlier leftovers and writes a partial file that holds just the header, followed by its
// checkpoint. The new file key is what makes it possible to count chunk nonces from index 0 again.
Result<WriteState> start_fresh(const PartialPaths& paths, const EncryptFileRequest& request, std::string_view vault_id,
                               std::span<const uint8_t> vault_key, const std::string& file_id,
                               const SourceStat& source, uint32_t chunk) {
  const CoreConfig& config = core_config();
  remove_partial_files(paths);
  KZ_E2E_TRY(file_key, secure_random_secret(kKeyLen));
  KZ_E2E_TRY(payload_nonce, random_nonce());
  KZ_E2E_TRY(wrapped, wrap_file_key(vault_key, file_key));

  FileMetadataPayload metadata{source_path_text(request.input_path)};
  std::string metadata_json;
  // Turns an exception from encoding the metadata into a Result, so that callers have one way to
  // handle failure.
  try {
    metadata_json = encode_file_metadata(metadata);
  } catch (const std::exception& e) {
    return fail(std::string("failed to encode file metadata: ") + e.what());
  }
  // The metadata is sealed under the same file key as the chunks, so it needs a nonce of its own:
  // repeating a nonce under one key breaks AES-GCM.
  KZ_E2E_TRY(metadata_nonce, random_nonce());
  const std::string aad = metadata_aad(vault_id, file_id);
  KZ_E2E_TRY(sealed_metadata, encrypt_chunk(as_bytes(metadata_json), file_key, metadata_nonce, as_bytes(aad)));

  FileHeader header;
  header.version = config.file_format_version;
  header.vault_id = vault_id;
  header.file_id = file_id;
  // Code 0 means that the extension is not known. The field is then left unset, and decryption
  // falls back on other hints.
  if (const auto code = fss::format_code_from_extension(request.input_path); code != 0) header.original_format_code = code;
  header.cipher = {std::string(kCipherAesGcm), chunk, std::string(kNonceStrategyChunkCounter),
                   std::string(kAadModeHeaderBound), base64_encode(payload_nonce), 1};
  header.slots.push_back({"vault", "vk-active", std::string(kCipherAesGcm), std::move(wrapped)});
  header.created_at_ms = util::now_ms_checked();
  header.plaintext_size = source.size;
  header.encrypted_metadata = EncryptedMetadataBlob{base64_encode(metadata_nonce), base64_encode(sealed_metadata)};

  // The header is checked and encoded before the file is created, so a bad header leaves nothing
  // on disk.
  if (auto r = validate_file_header(header); !r) return fail(r.error());
  auto encoded = encode_file_header(header);
  if (!encoded) return fail("failed to serialize file header: " + encoded.error());

  if (auto r = fss::create_parent_dir(paths.partial); !r) return fail("failed to create output dir: " + r.error().message());
  auto file = fss::gate_create_file(paths.partial);
  if (!file) return fail("failed to create partial encrypted file: " + file.error().message());
  if (auto r = file->write_all(*encoded); !r) return fail("failed to write partial file header: " + r.error().message());
  if (auto r = file->close(); !r) return fail("failed to write partial file header: " + r.error().message());

  const auto checkpoint = build_checkpoint("encrypt", request.input_path, source, vault_id, file_id, source.size, chunk,
                                           header.cipher.nonce_strategy, header.cipher.aad_mode);
  // Written last, once the header is complete and the file is closed. An interruption before this
  // point leaves no checkpoint, so the next run does not try to continue from half a header.
  if (auto r = write_checkpoint(paths.checkpoint, checkpoint); !r) return fail(r.error());
  return WriteState{std::move(header), std::move(file_key), std::move(payload_nonce), 0, 0};
}

// Appends sealed chunks from the state's position to the end of the source. On failure the partial
// file and its checkpoint are left in place for a later attempt. An empty source skips the loop
// and leaves a file of just the header, which decryption accepts as 0 bytes of plaintext.
Result<void> run_chunk_loop(const std::string& input_path, const fs::path& partial_path, WriteState& state,
                            uint64_t total, const ProgressFn& on_progress) {
  const FileHeader& header = state.header;
  auto input = FileSource::open(input_path, 64 * 1024);
  if (!input) return fail("failed to open input file: " + input.error());
  if (state.input_offset > 0) {
    if (auto r = input->seek(state.input_offset); !r) return fail("failed to seek input file for resume: " + r.error());
  }
  auto output = fss::gate_open_append(partial_path);
  if (!output) return fail("failed to open partial encrypted file: " + output.error().message());
  if (auto r = ensure_supported_file_cipher(header); !r) return fail(r.error());

  const std::size_t c = header.cipher.chunk_size;
  SecretBytes plain(c);  // plaintext is wiped as it leaves memory
  Bytes sealed(c + kTagLen);
  uint64_t count = state.input_offset;
  uint32_t index = state.next_index;
  for (;;) {
    // Every read but the last has to fill the buffer, because decryption cuts the payload at
    // multiples of the chunk size and expects just the final chunk to be shorter.
    auto n = input->read_full(plain.mutable_span());
    if (!n) return fail("failed to read input file chunk: " + n.error());
    if (*n == 0) break;
    KZ_E2E_TRY(nonce, chunk_nonce(state.payload_nonce, index));
    KZ_E2E_TRY(aad, chunk_aad(header, index, *n));
    const auto out = std::span(sealed).first(*n + kTagLen);
    if (auto r = encrypt_chunk_into(plain.span().first(*n), state.file_key, nonce, as_bytes(aad), out); !r)
      return fail(r.error());
    if (auto r = output->write_all(out); !r) return fail("failed to write encrypted chunk: " + r.error().message());
    count += *n;
    // Ends the run before the index wraps to 0 and a nonce is used a second time.
    if (index == UINT32_MAX) return fail("too many encrypted chunks for current nonce strategy");
    ++index;
    if (on_progress) on_progress(count, total);
  }
  // The header already on disk promises total bytes. A source that grew or shrank meanwhile would
  // make it false, so the run fails here, before the file can take its final name.
  if (count != total) return fail("input file size changed during encryption");
  // Syncing comes before the caller's rename, so the final name does not stand for data that is
  // still waiting to be written.
  if (auto r = output->sync(); !r) return fail("failed to flush encrypted file: " + r.error().message());
  if (auto r = output->close(); !r) return fail("failed to flush encrypted file: " + r.error().message());
  return {};
}

}  // namespace

// The size depends on the configuration as well as on the source. If the configured value changes
// between two runs, try_resume turns the old partial file down, since its header holds another
// chunk size.
uint32_t chunk_size_for(uint64_t source_size) {
  const CoreConfig& config = core_config();
  if (source_size <= kSmallLimit) return static_cast<uint32_t>(config.chunk_size_small);
  if (source_size <= kMediumLimit) return static_cast<uint32_t>(config.chunk_size_medium);
  return static_cast<uint32_t>(config.chunk_size_large);
}

std::string new_file_id() { return util::new_uuid(); }

// An affix that is absent or comes out empty stays unset, so the name is composed without it. A
// rejected one fails with the name of its request field in front of the reason.
Result<OutputNameAffixes> output_name_affixes(const EncryptFileRequest& request) {
  OutputNameAffixes out;
  std::optional<std::string_view> prefix, suffix;
  if (request.output_filename_prefix) prefix = *request.output_filename_prefix;
  if (request.output_filename_suffix) suffix = *request.output_filename_suffix;
  auto p = util::file_name_segment(prefix);
  if (!p) return fail("output_filename_prefix " + std::string(util::to_string(p.error())));
  auto s = util::sanitize_file_name_segment(suffix);
  if (!s) return fail("output_filename_suffix " + std::string(util::to_string(s.error())));
  if (*p && !(*p)->empty()) out.prefix = std::move(**p);
  if (*s && !(*s)->empty()) out.suffix = std::move(**s);
  return out;
}

Result<EncryptFileResponse> encrypt_file(std::string_view vault_id, std::span<const uint8_t> vault_key,
                                         const EncryptFileRequest& request, const EncryptOptions& options) {
  core_config();
  if (auto r = util::require_text("session_id", request.session_id); !r) return fail(r.error());
  if (auto r = util::require_text("input_path", request.input_path); !r) return fail(r.error());
  const std::string& input = request.input_path;
  // The bytes may come from read_from, while the output name, the sealed source path and the
  // format code follow input_path. This lets a copy be read in place of the original.
  const std::string& reading = request.read_from.value_or(input);

  OutputNameAffixes affixes;
  // Affixes matter just for a generated name, so a bad one is not reported if output_path is
  // given.
  if (!request.output_path) {
    KZ_E2E_TRY(a, output_name_affixes(request));
    affixes = std::move(a);
  }
  // Used for a fresh start and for the generated name. A resumed file keeps the id in its own
  // header, which is why the response takes the id from the state.
  std::string file_id = new_file_id();
  fs::path output;
  if (request.output_path) {
    output = *request.output_path;
  } else {
    output = util::non_empty_parent(input) / util::compose_file_name({affixes.prefix, affixes.suffix}, file_id);
  }
  std::error_code ec;
  // Checked before any work, and without following links, so a dangling link also counts as
  // existing. The flag is passed on to finalize_partial as well, since a file can appear during
  // the run.
  if (!options.replace_existing && fs::exists(fs::symlink_status(output, ec)))
    return fail("output file already exists: " + output.string());

  KZ_E2E_TRY(source, stat_source(reading));
  const uint32_t chunk = chunk_size_for(source.size);
  const PartialPaths paths = partial_paths(output);

  std::optional<WriteState> state;
  if (auto stored = read_checkpoint(paths)) {
    // The path is input_path, as in start_fresh, while size and stat come from the file that is
    // really read. The file id is copied from the stored checkpoint, so it cannot cause a mismatch
    // here; try_resume compares it with the partial file's header instead.
    const auto expected = build_checkpoint("encrypt", input, source, vault_id, stored->file_id, source.size, chunk,
                                           kNonceStrategyChunkCounter, kAadModeHeaderBound);
    if (checkpoint_matches(*stored, expected)) {
      KZ_E2E_TRY(resumed, try_resume(paths, *stored, reading, vault_id, vault_key, source.size, chunk));
      state = std::move(resumed);
    }
  }
  // Covers three cases alike: no checkpoint, one that does not match, and a partial file that
  // try_resume turned down.
  if (!state) {
    KZ_E2E_TRY(fresh, start_fresh(paths, request, vault_id, vault_key, file_id, source, chunk));
    state = std::move(fresh);
  }

  if (auto r = run_chunk_loop(reading, paths.partial, *state, source.size, options.on_progress); !r) return fail(r.error());
  if (auto r = finalize_partial(paths, output, options.replace_existing); !r) return fail(r.error());
  // The encrypted size is taken from the finished file, as a resumed run does not itself write all
  // of it. An error here is reported although the output is already in place.
  auto encrypted = FileSource::open(output, 1);
  if (!encrypted) return fail("failed to stat encrypted output file: " + encrypted.error());
  auto encrypted_size = encrypted->size();
  if (!encrypted_size) return fail("failed to stat encrypted output file: " + encrypted_size.error());

  KZ_DEBUG(kEncryptTarget, "[e2e] file encrypted (file_id={}, plaintext={} bytes, encrypted={} bytes)", state->header.file_id,
           source.size, *encrypted_size);
  return EncryptFileResponse{util::to_utf8_lossy(output.native()), std::string(vault_id), state->header.file_id,
                             source.size, *encrypted_size};
}

Result<EncryptFileRequest> encrypt_request_from_json(const nlohmann::json& j) {
  if (auto r = detail::require_object(j, "struct EncryptFileRequest"); !r) return fail(r.error());
  // read_from is not taken from the JSON and stays unset, so a request parsed here reads from
  // input_path.
  EncryptFileRequest req;
  KZ_E2E_TRY(session_id, detail::req_string(j, "session_id"));
  KZ_E2E_TRY(input_path, detail::req_string(j, "input_path"));
  KZ_E2E_TRY(output_path, detail::opt_string(j, "output_path"));
  KZ_E2E_TRY(prefix, detail::opt_string(j, "output_filename_prefix"));
  KZ_E2E_TRY(suffix, detail::opt_string(j, "output_filename_suffix"));
  req.session_id = std::move(session_id);
  req.input_path = std::move(input_path);
  req.output_path = std::move(output_path);
  req.output_filename_prefix = std::move(prefix);
  req.output_filename_suffix = std::move(suffix);
  return req;
}

void to_json(nlohmann::ordered_json& j, const EncryptFileResponse& r) {
  // Insertion order is kept by the ordered object, so the order of these assignments is the order
  // of the keys in the output.
  j = nlohmann::ordered_json::object();
  j["output_path"] = r.output_path;
  j["vault_id"] = r.vault_id;
  j["file_id"] = r.file_id;
  j["plaintext_size"] = r.plaintext_size;
  j["encrypted_size"] = r.encrypted_size;
}

}  // namespace kz::e2e_core
