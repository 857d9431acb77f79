/*
 * Opens an encrypted file with a vault key and writes its plaintext to an output path that is
 * given or derived. The header decides the route: a chunked payload goes through a partial file
 * with a checkpoint and can be resumed, while any other payload is opened in one piece and reaches
 * its name through a temporary file. Both routes end in the same payload readers, which hand
 * plaintext to a sink after it has authenticated. The error texts matter beyond display, because
 * the chunked route sorts them with sealed_file_fault to decide whether the partial file is kept.
 */
#include "e2e-core/decrypt.hpp"

#include <algorithm>
#include <array>

#include "e2e-core/base64.hpp"
#include "e2e-core/config.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-core/damaged_file.hpp"
#include "e2e-core/resume.hpp"
#include "file_sink.hpp"
#include "fs-support/file_info.hpp"
#include "fs-support/paths.hpp"
#include "fs-support/write_gate.hpp"
#include "json_util.hpp"
#include "observability/log.hpp"
#include "util-common/file_name.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"

namespace kz::e2e_core {

namespace fs = std::filesystem;
namespace fss = kz::fs_support;

namespace {

constexpr const char* kDecryptTarget = "e2e_core::decrypt";

// The index is the format code that encrypted headers store, so entries must keep their positions
// and new ones belong at the end. Index 0 stands for no known format.
constexpr std::array<std::string_view, 17> kExtensions = {
    "", "png", "jpeg", "gif", "pdf", "zip", "rar", "mp3", "exe", "elf", "webp", "bmp", "mp4", "m4a", "flac", "mov", "heic"};

// Rounds up without computing a + b - 1, which could overflow: 10 over 4 gives 2 + 1 = 3, and 8
// over 4 gives 2. b must not be zero.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Chooses the output path of a request without one.
fs::path default_output_path(const std::string& input, const FileHeader& header,
                             const std::optional<FileMetadataPayload>& metadata) {
  // Sources are tried from most to least specific: the sealed source path, the input without
  // ".kze", the input with a known extension added, then a plain ".decrypted". With format code 1
  // and no metadata, "photo.bin" becomes "photo.bin.decrypted.png". A file named just ".kze" would
  // strip to nothing and so moves on to the later cases.
  std::string wanted;
  if (metadata && metadata->plaintext_source_path && !metadata->plaintext_source_path->empty()) {
    wanted = *metadata->plaintext_source_path;
  } else if (auto stripped = util::strip_str_suffix(input, ".kze"); stripped && !stripped->empty()) {
    wanted = std::string(*stripped);
  } else if (auto ext = decrypted_extension(header.original_format_code, input)) {
    wanted = input + ".decrypted." + *ext;
  } else {
    wanted = input + ".decrypted";
  }
  return fss::unique_path(wanted, "decrypted");
}

// Continues an earlier attempt if its checkpoint fits this source and header, otherwise starts an
// empty partial file. Either way the partial file ends on a chunk boundary, or at the full
// plaintext size, before chunks are appended to it.
Result<void> decrypt_chunked_file(FileSource& input, const std::string& input_path, const fs::path& output,
                                  const OpenedFile& opened, const DecryptOptions& options) {
  const FileHeader& header = opened.header;
  KZ_E2E_TRY(source, stat_source(input_path));
  KZ_E2E_TRY(nonce, decode_payload_nonce(header.cipher.payload_nonce_base64));
  const PartialPaths paths = partial_paths(output);
  const auto expected = build_checkpoint("decrypt", input_path, source, header.vault_id, header.file_id,
                                         header.plaintext_size, header.cipher.chunk_size, header.cipher.nonce_strategy,
                                         header.cipher.aad_mode);
  const uint64_t c = header.cipher.chunk_size;
  const uint64_t p = header.plaintext_size;
  uint64_t done = 0, skipped = 0;
  uint32_t start = 0;
  auto stored = read_checkpoint(paths);
  if (stored && checkpoint_matches(*stored, expected)) {
    std::error_code ec;
    const auto length = fs::file_size(paths.partial, ec);
    if (ec) return fail("failed to stat partial decrypted file: " + ec.message());
    if (auto r = ensure_supported_file_cipher(header); !r) return fail(r.error());
    // Rounds the partial length down to whole chunks. With c = 100, p = 250 and 230 bytes written,
    // done is 200 and start is 2. At 250 bytes or more done is 250: nothing is left to decrypt,
    // and the last, shorter chunk counts as complete.
    done = length >= p ? p : c * (length / c);
    if (done / c > UINT32_MAX) return fail("too many encrypted chunks for current nonce strategy");
    start = static_cast<uint32_t>(done / c);
    // Each sealed chunk is longer than its plaintext by one tag, so the place in the encrypted
    // payload runs ahead of done. For done = 200 and c = 100 that is 200 bytes plus two tags; for
    // done = 250 it is 250 plus three.
    skipped = done + kTagLen * ceil_div(done, c);
    // Bytes of an unfinished chunk have to go first, because the file is opened for append and the
    // chunk is written again in full.
    if (length != done) {
      if (auto r = fss::gate_truncate(paths.partial, done); !r)
        return fail("failed to truncate partial decrypted file: " + r.error().message());
    }
    KZ_DEBUG(kDecryptTarget, "[e2e] resuming decrypt from chunk {} ({} plaintext bytes already written)", start, done);
  } else {
    remove_partial_files(paths);
    if (auto r = fss::create_parent_dir(paths.partial); !r) return fail("failed to create output dir: " + r.error().message());
    auto created = fss::gate_create_file(paths.partial);
    if (!created) return fail("failed to create partial decrypted file: " + created.error().message());
    if (auto r = created->close(); !r) return fail("failed to create partial decrypted file: " + r.error().message());
    // The checkpoint comes after the empty partial file exists, so an interruption between the two
    // leaves no checkpoint that describes a missing file.
    if (auto r = write_checkpoint(paths.checkpoint, expected); !r) return fail(r.error());
  }
  if (auto r = input.seek(opened.payload_offset + skipped); !r) return fail("failed to seek encrypted file for resume: " + r.error());
  auto appended = fss::gate_open_append(paths.partial);
  if (!appended) return fail("failed to open partial decrypted file: " + appended.error().message());
  detail::FileSink sink(std::move(*appended));
  if (auto r = decrypt_chunked_payload(input, sink, header, opened.file_key, nonce, start, done, options.on_progress); !r) {
    // A source that is damaged (cut short, altered, bytes added) can never finish this partial
    // file: a retry fails at the same chunk. It holds the readable start of the file, so it goes
    // with its checkpoint rather than waiting for a resume. A failure that says nothing about the
    // source (a full disk, a read error of a lost volume) keeps both for the next attempt.
    if (sealed_file_fault(r.error()) != SealedFileFault::None) remove_partial_files(paths);
    return fail(r.error());
  }
  // The sink is finished before the file gets its final name, so a late write error still stops
  // the run here.
  if (auto r = sink.finish(); !r) return fail("failed to flush decrypted file: " + r.error());
  return finalize_partial(paths, output, options.replace_existing);
}

Result<void> decrypt_single_shot_file(FileSource& input, const fs::path& output, const OpenedFile& opened,
                                      const DecryptOptions& options) {
  // The temporary name extends the output path, which keeps both in one directory and lets the
  // rename put the file in place without copying. The random id keeps parallel runs from sharing a
  // temporary file.
  const fs::path tmp(output.native() + "." + util::new_uuid_simple() + ".tmp");
  auto run = [&]() -> Result<void> {
    if (auto r = fss::create_parent_dir(output); !r) return fail(r.error().message());
    auto created = fss::gate_create_file(tmp);
    if (!created) return fail(created.error().message());
    detail::FileSink sink(std::move(*created));
    if (auto r = decrypt_payload(input, sink, opened.header, opened.file_key, options.on_progress); !r)
      return fail(r.error());
    if (auto r = sink.finish(); !r) return fail(r.error());
    // Without replace_existing the rename itself refuses an existing target, which covers a file
    // that appeared after the check in decrypt_file.
    auto renamed = options.replace_existing ? fss::gate_rename(tmp, output) : fss::gate_rename_noreplace(tmp, output);
    if (!renamed) return fail(renamed.error().message());
    if (auto r = fss::sync_dir(util::non_empty_parent(output)); !r) return fail(r.error().message());
    return {};
  };
  // Every failure inside run comes out here, so the temporary file is removed in one place. If the
  // directory sync fails, the rename has already happened: the error is reported, but the output
  // stays under its final name.
  if (auto r = run(); !r) {
    (void)fss::gate_remove_file_if_exists(tmp);
    return fail("failed to write decrypted file: " + r.error());
  }
  return {};
}

}  // namespace

// Codes 1 to 16 have an extension. Code 0 and codes from 17 upwards, such as those of a newer
// writer, give none instead of reading past the table.
std::optional<std::string_view> extension_for_format_code(uint64_t code) {
  if (code == 0 || code >= kExtensions.size()) return std::nullopt;
  return kExtensions[code];
}

std::optional<std::string> decrypted_extension(std::optional<uint16_t> original_format_code,
                                               const fs::path& input_path) {
  // The code in the header goes first because it was taken from the source's own name. An unknown
  // code falls through to the extension of the encrypted file.
  if (original_format_code)
    if (auto ext = extension_for_format_code(*original_format_code)) return std::string(*ext);
  if (auto ext = extension_for_format_code(fss::format_code_from_extension(input_path))) return std::string(*ext);
  return std::nullopt;
}

// Metadata is optional: whatever goes wrong, from bad base64 to a failed tag, gives nullopt and
// not an error. decrypt_file uses it just to propose an output path, so the payload can still be
// decrypted without it.
std::optional<FileMetadataPayload> open_file_metadata(const FileHeader& header, std::span<const uint8_t> file_key) {
  if (!header.encrypted_metadata || !ensure_supported_file_cipher(header)) return std::nullopt;
  auto nonce = base64_decode(header.encrypted_metadata->nonce_base64);
  auto sealed = base64_decode(header.encrypted_metadata->ciphertext_base64);
  if (!nonce || !sealed) return std::nullopt;
  // The associated data ties the blob to its vault and file ids, so metadata copied from another
  // file does not authenticate.
  const std::string aad = metadata_aad(header.vault_id, header.file_id);
  auto plain = decrypt_chunk(*sealed, file_key, *nonce, as_bytes(aad));
  if (!plain) return std::nullopt;
  auto payload = decode_file_metadata(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

// Reads from the source's current position, which must be the start of chunk start_index, and done
// must be the plaintext size before that chunk. The sink may already hold plaintext when an error
// is returned, so callers must not use the output until the result is a success.
Result<void> decrypt_chunked_payload(FileSource& source, ByteSink& sink, const FileHeader& header,
                                     std::span<const uint8_t> file_key, std::span<const uint8_t> payload_nonce,
                                     uint32_t start_index, uint64_t done, const ProgressFn& on_progress) {
  if (auto r = ensure_supported_file_cipher(header); !r) return fail(r.error());
  const uint64_t total = header.plaintext_size;
  uint64_t remaining = total > done ? total - done : 0;
  uint32_t index = start_index;
  const uint64_t c = header.cipher.chunk_size;
  // The chunk buffers follow the header's chunk size, which is not authenticated until a chunk
  // opens: a damaged or hostile header must not make a small file reserve gigabytes. The first
  // chunk has to fit in what is left of the file, so the buffers never outgrow the file.
  if (remaining > 0) {
    auto left = source.remaining();
    if (!left) return fail("failed to read encrypted chunk: " + left.error());
    if (std::min(c, remaining) + kTagLen > *left) return fail("failed to read encrypted chunk: unexpected end of file");
  }
  // The first chunk read is the largest one, as later ones are equal or shorter, so these buffers
  // serve the whole loop. With chunk size 100 and 250 bytes remaining, the rounds take 100, 100
  // and 50.
  Bytes sealed(std::min<uint64_t>(c, remaining) + kTagLen);
  SecretBytes plain(std::min<uint64_t>(c, remaining));
  while (remaining > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min(c, remaining));
    const auto in = std::span(sealed).first(n + kTagLen);
    if (auto r = source.read_exact(in); !r) return fail("failed to read encrypted chunk: " + r.error());
    KZ_E2E_TRY(nonce, chunk_nonce(payload_nonce, index));
    // Index and length are part of the authenticated data, so a chunk that was moved or has
    // another length fails to open.
    KZ_E2E_TRY(aad, chunk_aad(header, index, n));
    const auto out = plain.mutable_span().first(n);
    if (auto r = decrypt_chunk_into(in, file_key, nonce, as_bytes(aad), out); !r) return fail(r.error());
    if (auto r = sink.write(out); !r) return fail("failed to write decrypted chunk: " + r.error());
    // Stops before the counter wraps to 0, where the nonces would start to repeat.
    if (index == UINT32_MAX) return fail("too many encrypted chunks for current nonce strategy");
    ++index;
    remaining -= n;
    if (on_progress) on_progress(total - remaining, total);
  }
  // Chunk tags say nothing about bytes added after the last chunk, so the end is checked
  // separately. This also runs when a resume finds nothing left to decrypt.
  auto more = source.has_more();
  if (!more) return fail("failed to inspect encrypted payload tail: " + more.error());
  if (*more) return fail("encrypted file contains unexpected trailing bytes");
  return {};
}

Result<void> decrypt_payload(FileSource& source, ByteSink& sink, const FileHeader& header,
                             std::span<const uint8_t> file_key, const ProgressFn& on_progress) {
  if (auto r = ensure_supported_file_cipher(header); !r) return fail(r.error());
  KZ_E2E_TRY(nonce, decode_payload_nonce(header.cipher.payload_nonce_base64));
  if (is_chunked_header(header)) return decrypt_chunked_payload(source, sink, header, file_key, nonce, 0, 0, on_progress);
  // A payload without chunks has a single tag over all of it, so it is collected in memory and
  // nothing is written until the whole has authenticated.
  Bytes sealed;
  std::array<uint8_t, 64 * 1024> buf{};
  for (;;) {
    auto n = source.read_some(buf);
    if (!n) return fail("failed to read encrypted payload: " + n.error());
    if (*n == 0) break;
    sealed.insert(sealed.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (nonce.size() != kNonceLen) return fail("failed to construct nonce");
  // Guards the unsigned subtraction: a payload shorter than a tag would otherwise ask for an
  // enormous buffer.
  SecretBytes plain(sealed.size() >= kTagLen ? sealed.size() - kTagLen : 0);
  if (auto r = decrypt_chunk_into(sealed, file_key, nonce, {}, plain.mutable_span()); !r) return fail(r.error());
  if (auto r = sink.write(plain.span()); !r) return fail("failed to write decrypted payload: " + r.error());
  if (on_progress) on_progress(plain.size(), plain.size());
  return {};
}

Result<DecryptFileResponse> decrypt_file(std::string_view vault_id, std::span<const uint8_t> vault_key,
                                         const DecryptFileRequest& request, const DecryptOptions& options) {
  core_config();
  if (auto r = util::require_text("session_id", request.session_id); !r) return fail(r.error());
  if (auto r = util::require_text("input_path", request.input_path); !r) return fail(r.error());
  const std::string& input_path = request.input_path;
  auto input = FileSource::open(input_path);
  if (!input) return fail("failed to open encrypted file: " + input.error());
  KZ_E2E_TRY(opened, open_file_for_vault(*input, vault_id, vault_key));
  const FileHeader& header = opened.header;
  const auto metadata = open_file_metadata(header, opened.file_key);

  fs::path output;
  if (request.output_path) {
    output = *request.output_path;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at the output path counts as
    // existing too. Checking here avoids decrypting a large file whose result could not be put in
    // place.
    if (!options.replace_existing && fs::exists(fs::symlink_status(output, ec)))
      return fail("output file already exists: " + output.string());
  } else {
    output = default_output_path(input_path, header, metadata);
  }

  const bool chunked = is_chunked_header(header);
  // The chunked route seeks to the payload itself. The single-shot route reads on from where
  // open_file_for_vault left the source, so nothing may move the source in between.
  if (chunked) {
    if (auto r = decrypt_chunked_file(*input, input_path, output, opened, options); !r) return fail(r.error());
  } else {
    if (auto r = decrypt_single_shot_file(*input, output, opened, options); !r) return fail(r.error());
  }
  KZ_DEBUG(kDecryptTarget, "[e2e] file decrypted (file_id={}, plaintext={} bytes, chunked={})", header.file_id,
           header.plaintext_size, chunked ? "true" : "false");
  // A path that is not valid UTF-8 is altered in the response, so that text may differ from the
  // name on disk.
  return DecryptFileResponse{util::to_utf8_lossy(output.native()), header.vault_id, header.file_id, header.plaintext_size};
}

// Fields are read in order and the first bad one ends the parse, so one error is reported at a
// time. Leaving out output_path lets decrypt_file choose it.
Result<DecryptFileRequest> decrypt_request_from_json(const nlohmann::json& j) {
  if (auto r = detail::require_object(j, "struct DecryptFileRequest"); !r) return fail(r.error());
  KZ_E2E_TRY(session_id, detail::req_string(j, "session_id"));
  KZ_E2E_TRY(input_path, detail::req_string(j, "input_path"));
  KZ_E2E_TRY(output_path, detail::opt_string(j, "output_path"));
  return DecryptFileRequest{std::move(session_id), std::move(input_path), std::move(output_path)};
}

void to_json(nlohmann::ordered_json& j, const DecryptFileResponse& r) {
  // An ordered object keeps insertion order, so these lines also fix the order of the keys in the
  // output.
  j = nlohmann::ordered_json::object();
  j["output_path"] = r.output_path;
  j["vault_id"] = r.vault_id;
  j["file_id"] = r.file_id;
  j["plaintext_size"] = r.plaintext_size;
}

}  // namespace kz::e2e_core
