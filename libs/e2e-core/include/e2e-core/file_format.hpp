// The encrypted media file format ("KZIB").
//
//   offset 0   4 bytes  magic "KZIB"
//   offset 4   4 bytes  format version, little-endian
//   offset 8   4 bytes  header length H, little-endian, 1 <= H <= max_header_len
//   offset 12  H bytes  FileHeader as compact UTF-8 JSON
//   12 + H     payload: chunks of (plaintext + 16-byte tag), or one sealed buffer (single-shot)
//
// Anyone can read the header; only the holder of the vault key can unwrap the file key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "e2e-core/io.hpp"
#include "e2e-core/result.hpp"
#include "e2e-core/secret.hpp"

namespace kz::e2e_core {

inline constexpr std::size_t kPrefixLen = 12;
inline constexpr std::string_view kNonceStrategyChunkCounter = "chunk-counter";
inline constexpr std::string_view kNonceStrategySingleShot = "single-shot";
inline constexpr std::string_view kAadModeHeaderBound = "header-bound-v1";
inline constexpr std::string_view kAadModeNone = "none";

struct FileCipherDescriptor {
  std::string alg;
  uint32_t chunk_size = 0;
  std::string nonce_strategy;
  std::string aad_mode;  // "none" when absent on read
  std::string payload_nonce_base64;
  uint32_t suite_id = 0;  // default_suite_id when absent on read
  bool operator==(const FileCipherDescriptor&) const = default;
};

struct FileKeySlot {
  std::string slot_type;
  std::string kid;
  std::string wrap_alg;
  std::string wrapped_fk_base64;
  bool operator==(const FileKeySlot&) const = default;
};

struct EncryptedMetadataBlob {
  std::string nonce_base64;
  std::string ciphertext_base64;
  bool operator==(const EncryptedMetadataBlob&) const = default;
};

struct FileHeader {
  uint32_t version = 0;
  std::string vault_id;
  std::string file_id;
  std::optional<uint16_t> original_format_code;  // left out when absent
  FileCipherDescriptor cipher;
  std::vector<FileKeySlot> slots;
  uint64_t created_at_ms = 0;
  uint64_t plaintext_size = 0;
  std::optional<EncryptedMetadataBlob> encrypted_metadata;  // left out when absent
  bool operator==(const FileHeader&) const = default;
};

// The sealed metadata: the source path at encryption time.
struct FileMetadataPayload {
  std::optional<std::string> plaintext_source_path;
};

// The key-less view used to recognise a file.
struct SniffedFileHeader {
  uint32_t version = 0;
  std::string vault_id;
  std::string file_id;
  std::optional<uint16_t> original_format_code;
  std::string payload_nonce_base64;
  std::vector<std::string> wrapped_fk_base64;  // one per slot
};

struct HeaderRead {
  FileHeader header;
  uint64_t payload_offset = 0;  // 12 + H
};

struct OpenedFile {
  FileHeader header;
  SecretBytes file_key;  // 32 bytes
  uint64_t payload_offset = 0;
};

// Reads the prefix and the header from a source positioned at the start of a file, leaving it
// positioned at the payload; validates the header.
Result<HeaderRead> read_file_header(ByteSource& source);

// Decodes the header JSON (duplicate keys refused, only white space after the object).
Result<FileHeader> decode_file_header(std::string_view json);

// First broken rule, or nothing.
Result<void> validate_file_header(const FileHeader& header);

// read_file_header, the vault checks, then unwraps the file key with the 32-byte vault key.
Result<OpenedFile> open_file_for_vault(ByteSource& source, std::string_view vault_id,
                                       std::span<const uint8_t> vault_key);

// The first slot of type "vault"; "vault slot not found in file header".
Result<FileKeySlot> find_vault_slot(const std::vector<FileKeySlot>& slots);
Result<void> ensure_supported_file_cipher(const FileHeader& header);
Result<void> ensure_supported_key_wrap(const FileKeySlot& slot);

// The 12-byte prefix followed by the compact JSON header.
Result<Bytes> encode_file_header(const FileHeader& header);
// The compact JSON of the header alone.
std::string file_header_json(const FileHeader& header);

// The length of the prefix and header (12 + H) when `head`, the first bytes of a file, starts
// one of our encrypted files; none when it cannot be one (fewer than 12 bytes included).
std::optional<std::size_t> sniffed_header_extent(std::span<const uint8_t> head);
// The key-less view of the first bytes of a file (at least the whole prefix and header); none
// when they are not one of our encrypted files.
std::optional<SniffedFileHeader> sniff_header_bytes(std::span<const uint8_t> bytes);

// Reads the header of any file without a key: none when it is not one of our encrypted files,
// an error only when the file cannot be opened.
Result<std::optional<SniffedFileHeader>> sniff_file_header(const std::filesystem::path& path);

// True when the chunk size is not 0 and the strategy is "chunk-counter".
bool is_chunked_header(const FileHeader& header);

// The associated data of chunk `index` holding `chunk_len` plaintext bytes (empty for no AAD);
// "unsupported file AAD mode: " + mode.
Result<std::string> chunk_aad(const FileHeader& header, uint32_t index, uint64_t chunk_len);

// Decoded payload nonce (length not checked); "invalid payload nonce: " + decoder error.
Result<Bytes> decode_payload_nonce(std::string_view payload_nonce_base64);

// Compact JSON of the metadata payload, and its decoding.
std::string encode_file_metadata(const FileMetadataPayload& payload);
Result<FileMetadataPayload> decode_file_metadata(std::string_view json);

}  // namespace kz::e2e_core
