#include "e2e-core/media_reader.hpp"

#include <algorithm>
#include <memory>

#include "e2e-core/crypto.hpp"

namespace kz::e2e_core {

namespace {

class BufferSink final : public ByteSink {
 public:
  explicit BufferSink(Bytes& out) : out_(out) {}
  Result<void> write(std::span<const uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  Bytes& out_;
};

}  // namespace

Result<EncryptedMediaReader> open_encrypted_media(std::string_view vault_id, std::span<const uint8_t> vault_key,
                                                  const std::filesystem::path& path) {
  auto file = FileSource::open(path, 8 * 1024);
  if (!file) return fail("failed to open encrypted media: " + file.error());
  auto opened = open_file_for_vault(*file, vault_id, vault_key);
  if (!opened) return fail(opened.error());
  auto nonce = decode_payload_nonce(opened->header.cipher.payload_nonce_base64);
  if (!nonce) return fail(nonce.error());
  EncryptedMediaReader reader;
  reader.path = path;
  reader.not_chunked = !is_chunked_header(opened->header);
  reader.header = std::move(opened->header);
  reader.file_key = std::move(opened->file_key);
  reader.payload_nonce = std::move(*nonce);
  reader.payload_offset = opened->payload_offset;
  return reader;
}

Result<uint64_t> decrypt_range(const EncryptedMediaReader& reader, uint64_t offset, uint64_t length, ByteSink& sink) {
  if (reader.not_chunked) return fail("encrypted file format does not support byte-range streaming");
  if (length == 0 || offset >= reader.header.plaintext_size) return uint64_t{0};
  auto file = FileSource::open(reader.path, 8 * 1024);
  if (!file) return fail("failed to reopen encrypted media: " + file.error());
  return decrypt_range(reader, *file, offset, length, sink);
}

Result<uint64_t> decrypt_range(const EncryptedMediaReader& reader, FileSource& file, uint64_t offset, uint64_t length,
                               ByteSink& sink) {
  if (reader.not_chunked) return fail("encrypted file format does not support byte-range streaming");
  const uint64_t p = reader.header.plaintext_size;
  if (length == 0 || offset >= p) return uint64_t{0};
  const uint64_t c = reader.header.cipher.chunk_size;
  if (c == 0) return fail("chunked encrypted file has invalid chunk size");
  const uint64_t sum = offset > UINT64_MAX - length ? UINT64_MAX : offset + length;
  const uint64_t end = std::min(p, sum);
  if (auto r = ensure_supported_file_cipher(reader.header); !r) return fail(r.error());

  auto file_size = file.size();
  if (!file_size) return fail("failed to read encrypted chunk: " + file_size.error());

  uint64_t delivered = 0;
  const uint64_t first = offset / c, last = (end - 1) / c;
  // One chunk of each, allocated once per call and not zero-filled (this is media, not keys).
  // The header's sizes are not authenticated before a chunk opens, so the buffers are allocated
  // only for a chunk the file really holds, and never larger than the file.
  const std::size_t cap = static_cast<std::size_t>(std::min({c, p, *file_size}));
  std::unique_ptr<uint8_t[]> sealed;
  std::unique_ptr<uint8_t[]> plain;
  for (uint64_t j = first; j <= last; ++j) {
    if (j > UINT32_MAX) return fail("encrypted media has too many chunks for current nonce strategy");
    const auto index = static_cast<uint32_t>(j);
    const uint64_t m = j * c;
    const auto n = static_cast<std::size_t>(std::min(c, p - m));
    uint64_t at = 0, chunk_end = 0;
    if (__builtin_mul_overflow(j, c + kTagLen, &at) || __builtin_add_overflow(at, reader.payload_offset, &at) ||
        __builtin_add_overflow(at, n + kTagLen, &chunk_end) || chunk_end > *file_size)
      return fail("failed to read encrypted chunk: unexpected end of file");
    if (!sealed) {
      sealed.reset(new uint8_t[cap + kTagLen]);
      plain.reset(new uint8_t[cap]);
    }
    if (auto r = file.seek(at); !r) return fail("failed to seek encrypted chunk: " + r.error());
    const std::span<uint8_t> in(sealed.get(), n + kTagLen);
    const std::span<uint8_t> out(plain.get(), n);
    if (auto r = file.read_exact(in); !r) return fail("failed to read encrypted chunk: " + r.error());
    auto nonce = chunk_nonce(reader.payload_nonce, index);
    if (!nonce) return fail(nonce.error());
    auto aad = chunk_aad(reader.header, index, n);
    if (!aad) return fail(aad.error());
    if (auto r = decrypt_chunk_into(in, reader.file_key, *nonce, as_bytes(*aad), out); !r) return fail(r.error());
    const uint64_t from = offset > m ? offset - m : 0;
    const uint64_t to = std::min(m + n, end) - m;
    if (to > from) {
      if (auto r = sink.write(std::span<const uint8_t>(out).subspan(from, to - from)); !r)
        return fail("failed to write decrypted range: " + r.error());
      delivered += to - from;
    }
  }
  return delivered;
}

Result<Bytes> decrypt_all_to_buffer(const EncryptedMediaReader& reader) {
  Bytes out;
  if (!reader.not_chunked) {
    auto n = decrypt_range_to_buffer(reader, 0, reader.header.plaintext_size, out);
    if (!n) return fail(n.error());
    return out;
  }
  if (auto r = ensure_supported_file_cipher(reader.header); !r) return fail(r.error());
  auto file = FileSource::open(reader.path, 8 * 1024);
  if (!file) return fail("failed to reopen encrypted media: " + file.error());
  auto size = file->size();
  if (!size) return fail("failed to read encrypted payload: " + size.error());
  if (*size < reader.payload_offset) return fail("failed to read encrypted payload: unexpected end of file");
  if (auto r = file->seek(reader.payload_offset); !r) return fail("failed to read encrypted payload: " + r.error());
  Bytes sealed(*size - reader.payload_offset);
  if (auto r = file->read_exact(sealed); !r) return fail("failed to read encrypted payload: " + r.error());
  return decrypt_chunk(sealed, reader.file_key, reader.payload_nonce, {});
}

Result<uint64_t> decrypt_range_to_buffer(const EncryptedMediaReader& reader, uint64_t offset, uint64_t length,
                                         Bytes& out) {
  BufferSink sink(out);
  return decrypt_range(reader, offset, length, sink);
}

Result<uint64_t> decrypt_range_to_player_stream(const EncryptedMediaReader& reader, uint64_t offset, uint64_t length,
                                                ByteSink& connection) {
  return decrypt_range(reader, offset, length, connection);
}

Result<uint64_t> decrypt_range_to_player_stream(const EncryptedMediaReader& reader, FileSource& file, uint64_t offset,
                                                uint64_t length, ByteSink& connection) {
  return decrypt_range(reader, file, offset, length, connection);
}

Result<uint64_t> decrypt_range_to_lan_response(const EncryptedMediaReader& reader, uint64_t offset, uint64_t length,
                                               ByteSink& body) {
  return decrypt_range(reader, offset, length, body);
}

Result<uint64_t> decrypt_range_to_lan_response(const EncryptedMediaReader& reader, FileSource& file, uint64_t offset,
                                               uint64_t length, ByteSink& body) {
  return decrypt_range(reader, file, offset, length, body);
}

}  // namespace kz::e2e_core
