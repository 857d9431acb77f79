// Random access to the plaintext of an encrypted medium, without writing plaintext to disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "e2e-core/file_format.hpp"
#include "e2e-core/io.hpp"
#include "e2e-core/result.hpp"
#include "e2e-core/secret.hpp"
#include "e2e-core/session.hpp"

namespace kz::e2e_core {

// An encrypted file opened for a vault session. Immutable; holds no file handle (each range
// opens the file again), so one reader may serve several ranges at once from different threads.
struct EncryptedMediaReader {
  std::filesystem::path path;
  FileHeader header;
  SecretBytes file_key;
  Bytes payload_nonce;
  uint64_t payload_offset = 0;
  bool not_chunked = false;

  uint64_t plaintext_size() const { return header.plaintext_size; }
};

Result<EncryptedMediaReader> open_encrypted_media(std::string_view vault_id, std::span<const uint8_t> vault_key,
                                                  const std::filesystem::path& path);
inline Result<EncryptedMediaReader> open_encrypted_media(const VaultSession& session,
                                                         const std::filesystem::path& path) {
  return open_encrypted_media(session.vault_id, session.vault_key, path);
}

// Delivers plaintext bytes [offset, offset + length), cut at the plaintext's end, to the sink in
// order; answers the count delivered. Only the chunks overlapping the range are read, and each is
// authenticated whole. A call holds at most one chunk of plaintext at a time (the file may be read
// a chunk ahead, as ciphertext) and wipes it once the sink has had it.
Result<uint64_t> decrypt_range(const EncryptedMediaReader& reader, uint64_t offset, uint64_t length, ByteSink& sink);

// Chunks of plaintext held by the range readers of this process now, and the most held at once
// since the last reset (for tests and diagnostics).
struct PlaintextChunkCounts {
  uint64_t live = 0;
  uint64_t peak = 0;
  uint64_t live_bytes = 0;  // the same in bytes
  uint64_t peak_bytes = 0;
};
PlaintextChunkCounts plaintext_chunk_counts();
// Starts the peak again from what is live now.
void reset_plaintext_chunk_peak();
// The same over the reader's file opened beforehand (a server opens it before it commits to an
// answer, so a file it cannot open is an error status, not a cut-off body).
Result<uint64_t> decrypt_range(const EncryptedMediaReader& reader, FileSource& file, uint64_t offset, uint64_t length,
                               ByteSink& sink);

// Opens plaintext bytes [offset, offset + out.size()), cut at the plaintext's end, straight into
// out on the caller's thread: each chunk's bytes in the range are read into their place and opened
// there (no chunk buffer, no helper thread; a seek answered from memory). Answers the count
// written; on an error out is wiped (nothing opened before the failing chunk is left in it).
Result<uint64_t> decrypt_range_into(const EncryptedMediaReader& reader, uint64_t offset, std::span<uint8_t> out);
Result<uint64_t> decrypt_range_into(const EncryptedMediaReader& reader, FileSource& file, uint64_t offset,
                                    std::span<uint8_t> out);

// The whole plaintext in memory (small items such as sealed thumbnails): a chunked file through
// the range reader, a single-shot file by opening its payload as one sealed buffer. A file
// shorter than the sealed payload its header promises fails before anything is read, as one
// whose end was cut off ("failed to read encrypted chunk: " or "failed to read encrypted
// payload: " followed by "unexpected end of file").
Result<Bytes> decrypt_all_to_buffer(const EncryptedMediaReader& reader);

// Whether the reader's file holds the sealed payload its header promises, as the readers of the
// whole plaintext check it; for callers that size buffers by the header's plaintext or chunk size.
Result<void> ensure_plaintext_fits(const EncryptedMediaReader& reader);

// Whether `file`, the reader's file as opened for one answer, is still the file the reader was
// opened from and holds the sealed payload its header promises (the plaintext and one tag per
// chunk, or one tag for a single-shot file), as ensure_plaintext_fits checks it. The file's header
// is read again: it must be the reader's header, at the same place, or the reader's sizes and
// offsets no longer describe the file (a header rewritten since, another file put in its place).
// The header's plaintext size is not authenticated until a chunk opens, so a server asks this
// before it sends a head sized by the header: a file cut short, changed or replaced since the
// reader was opened, or one whose header claims more than it holds, then gets an error status
// instead of a head that announces bytes which never come. A header that cannot be read counts
// as changed; an error only when the file's size cannot be read. Moves the file's position.
Result<bool> holds_claimed_payload(const EncryptedMediaReader& reader, FileSource& file);

// Plaintext a caller keeps in memory beyond one range call (the window a cover is rendered
// through, the payload of a single-shot item): counted with the range readers' chunks in
// plaintext_chunk_counts while it holds bytes, and wiped before its memory is freed.
class HeldPlaintext {
 public:
  HeldPlaintext() = default;
  // n bytes (zero until written).
  explicit HeldPlaintext(std::size_t n);
  HeldPlaintext(HeldPlaintext&& other) noexcept;
  HeldPlaintext& operator=(HeldPlaintext&& other) noexcept;
  HeldPlaintext(const HeldPlaintext&) = delete;
  HeldPlaintext& operator=(const HeldPlaintext&) = delete;
  ~HeldPlaintext();

  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<const uint8_t> span() const { return bytes_.span(); }
  std::span<uint8_t> mutable_span() { return bytes_.mutable_span(); }
  // Keeps the first n bytes (n <= size); the bytes cut off are wiped.
  void truncate(std::size_t n) { bytes_.truncate(n); }
  // Wipes and frees the bytes.
  void clear();

 private:
  SecretBytes bytes_;
  std::size_t counted_ = 0;  // the bytes counted as held plaintext
};

// The whole plaintext into a held buffer, as decrypt_all_to_buffer reads it.
Result<HeldPlaintext> decrypt_all_held(const EncryptedMediaReader& reader);

// Appends to a byte buffer (thumbnails, the URI scheme).
Result<uint64_t> decrypt_range_to_buffer(const EncryptedMediaReader& reader, uint64_t offset, uint64_t length,
                                         Bytes& out);
// Writes to the player's loopback connection.
Result<uint64_t> decrypt_range_to_player_stream(const EncryptedMediaReader& reader, uint64_t offset, uint64_t length,
                                                ByteSink& connection);
Result<uint64_t> decrypt_range_to_player_stream(const EncryptedMediaReader& reader, FileSource& file, uint64_t offset,
                                                uint64_t length, ByteSink& connection);
// Writes to the LAN server's response body.
Result<uint64_t> decrypt_range_to_lan_response(const EncryptedMediaReader& reader, uint64_t offset, uint64_t length,
                                               ByteSink& body);
Result<uint64_t> decrypt_range_to_lan_response(const EncryptedMediaReader& reader, FileSource& file, uint64_t offset,
                                               uint64_t length, ByteSink& body);

}  // namespace kz::e2e_core
