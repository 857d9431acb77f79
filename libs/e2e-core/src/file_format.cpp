/*
 * Converts the header of an encrypted file between bytes and structs: a prefix of magic, version
 * and JSON length, four bytes each, followed by the JSON itself. Two read paths share that layout.
 * The strict one, read_file_header, decodes the full header, validates it and explains a refusal;
 * open_file_for_vault goes on from there to the unwrapped file key. The sniffing one needs no key,
 * decodes fewer fields and answers with an empty value for bytes it does not recognise. Both paths
 * and encode_file_header take the magic and the length limit from core_config(), so writer and
 * readers agree on them.
 */
#include "e2e-core/file_format.hpp"

#include <array>
#include <cstring>

#include <fmt/core.h>

#include "e2e-core/base64.hpp"
#include "e2e-core/config.hpp"
#include "e2e-core/crypto.hpp"
#include "json_util.hpp"
#include "util-common/text.hpp"

namespace kz::e2e_core {
namespace {

using detail::Json;
using detail::OrderedJson;

// Built from shifts, so the result does not depend on the byte order of the machine. Each byte is
// widened to unsigned before its shift, which keeps a high top byte out of signed arithmetic. The
// caller must have four readable bytes at p.
uint32_t read_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The inverse of read_le32: 262144 (0x00040000) is stored as 00 00 04 00.
void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Checks the presence and type of the fields, not whether their values are supported;
// validate_file_header does that later, which lets it name the unsupported value in its error.
Result<FileCipherDescriptor> cipher_from_json(const Json& j) {
  if (auto r = detail::require_object(j, "struct FileCipherDescriptor"); !r) return fail(r.error());
  FileCipherDescriptor c;
  KZ_E2E_TRY(alg, detail::req_string(j, "alg"));
  KZ_E2E_TRY(chunk_size, detail::req_u<uint32_t>(j, "chunk_size"));
  KZ_E2E_TRY(strategy, detail::req_string(j, "nonce_strategy"));
  KZ_E2E_TRY(aad_mode, detail::opt_string(j, "aad_mode"));
  KZ_E2E_TRY(nonce, detail::req_string(j, "payload_nonce_base64"));
  KZ_E2E_TRY(suite, detail::opt_u<uint32_t>(j, "suite_id"));
  c.alg = std::move(alg);
  c.chunk_size = chunk_size;
  c.nonce_strategy = std::move(strategy);
  // A header without aad_mode counts as one whose chunks carry no additional data, so chunk_aad
  // gives an empty string for it. Another default here would change how such files are decrypted.
  c.aad_mode = aad_mode ? std::move(*aad_mode) : std::string(kAadModeNone);
  c.payload_nonce_base64 = std::move(nonce);
  c.suite_id = suite ? *suite : core_config().default_suite_id;
  return c;
}

Result<FileKeySlot> slot_from_json(const Json& j) {
  if (auto r = detail::require_object(j, "struct FileKeySlot"); !r) return fail(r.error());
  KZ_E2E_TRY(slot_type, detail::req_string(j, "slot_type"));
  KZ_E2E_TRY(kid, detail::req_string(j, "kid"));
  KZ_E2E_TRY(wrap_alg, detail::req_string(j, "wrap_alg"));
  KZ_E2E_TRY(wrapped, detail::req_string(j, "wrapped_fk_base64"));
  return FileKeySlot{std::move(slot_type), std::move(kid), std::move(wrap_alg), std::move(wrapped)};
}

// The fields are decoded in a fixed order and the first one that fails decides the error. An empty
// slots array passes here and is refused by validate_file_header.
Result<FileHeader> header_from_json(const Json& j) {
  if (auto r = detail::require_object(j, "struct FileHeader"); !r) return fail(r.error());
  FileHeader h;
  KZ_E2E_TRY(version, detail::req_u<uint32_t>(j, "version"));
  KZ_E2E_TRY(vault_id, detail::req_string(j, "vault_id"));
  KZ_E2E_TRY(file_id, detail::req_string(j, "file_id"));
  KZ_E2E_TRY(format_code, detail::opt_u<uint16_t>(j, "original_format_code"));
  auto cipher_it = j.find("cipher");
  // Only absence is handled at this point; a cipher of the wrong type is refused by require_object
  // inside cipher_from_json.
  if (cipher_it == j.end()) return fail("missing field `cipher`");
  KZ_E2E_TRY(cipher, cipher_from_json(*cipher_it));
  auto slots_it = j.find("slots");
  if (slots_it == j.end()) return fail("missing field `slots`");
  if (!slots_it->is_array()) return fail(fmt::format("invalid type for `slots`: {}, expected a sequence", slots_it->type_name()));
  for (const Json& s : *slots_it) {
    KZ_E2E_TRY(slot, slot_from_json(s));
    h.slots.push_back(std::move(slot));
  }
  KZ_E2E_TRY(created, detail::req_u<uint64_t>(j, "created_at_ms"));
  KZ_E2E_TRY(size, detail::req_u<uint64_t>(j, "plaintext_size"));
  // The metadata blob may be left out, but once it is present both of its fields are required.
  if (const Json* meta = detail::find_field(j, "encrypted_metadata")) {
    if (auto r = detail::require_object(*meta, "struct EncryptedMetadataBlob"); !r) return fail(r.error());
    KZ_E2E_TRY(nonce, detail::req_string(*meta, "nonce_base64"));
    KZ_E2E_TRY(ciphertext, detail::req_string(*meta, "ciphertext_base64"));
    h.encrypted_metadata = EncryptedMetadataBlob{std::move(nonce), std::move(ciphertext)};
  }
  h.version = version;
  h.vault_id = std::move(vault_id);
  h.file_id = std::move(file_id);
  h.original_format_code = format_code;
  h.cipher = std::move(cipher);
  h.created_at_ms = created;
  h.plaintext_size = size;
  return h;
}

// The order of the assignments is the order of the keys in the written text, so moving a line
// changes the bytes of each new header.
OrderedJson header_to_json(const FileHeader& h) {
  OrderedJson j = OrderedJson::object();
  j["version"] = h.version;
  j["vault_id"] = h.vault_id;
  j["file_id"] = h.file_id;
  // Presence decides, not the value: a stored code of 0 is written, an empty optional leaves the
  // key out altogether.
  if (h.original_format_code) j["original_format_code"] = *h.original_format_code;
  OrderedJson c = OrderedJson::object();
  c["alg"] = h.cipher.alg;
  c["chunk_size"] = h.cipher.chunk_size;
  c["nonce_strategy"] = h.cipher.nonce_strategy;
  c["aad_mode"] = h.cipher.aad_mode;
  c["payload_nonce_base64"] = h.cipher.payload_nonce_base64;
  c["suite_id"] = h.cipher.suite_id;
  j["cipher"] = std::move(c);
  OrderedJson slots = OrderedJson::array();
  for (const FileKeySlot& s : h.slots) {
    OrderedJson o = OrderedJson::object();
    o["slot_type"] = s.slot_type;
    o["kid"] = s.kid;
    o["wrap_alg"] = s.wrap_alg;
    o["wrapped_fk_base64"] = s.wrapped_fk_base64;
    slots.push_back(std::move(o));
  }
  j["slots"] = std::move(slots);
  j["created_at_ms"] = h.created_at_ms;
  j["plaintext_size"] = h.plaintext_size;
  if (h.encrypted_metadata) {
    OrderedJson m = OrderedJson::object();
    m["nonce_base64"] = h.encrypted_metadata->nonce_base64;
    m["ciphertext_base64"] = h.encrypted_metadata->ciphertext_base64;
    j["encrypted_metadata"] = std::move(m);
  }
  return j;
}

// Looks at neither the algorithm names, the nonce strategy, the AAD mode nor the slot types, so a
// header using ones this build cannot open is still recognised.
Result<SniffedFileHeader> sniffed_from_json(const Json& j) {
  if (auto r = detail::require_object(j, "struct SniffedFileHeader"); !r) return fail(r.error());
  SniffedFileHeader s;
  KZ_E2E_TRY(version, detail::req_u<uint32_t>(j, "version"));
  KZ_E2E_TRY(vault_id, detail::req_string(j, "vault_id"));
  KZ_E2E_TRY(file_id, detail::req_string(j, "file_id"));
  KZ_E2E_TRY(format_code, detail::opt_u<uint16_t>(j, "original_format_code"));
  auto cipher_it = j.find("cipher");
  if (cipher_it == j.end() || !cipher_it->is_object()) return fail("missing field `cipher`");
  KZ_E2E_TRY(nonce, detail::req_string(*cipher_it, "payload_nonce_base64"));
  auto slots_it = j.find("slots");
  if (slots_it == j.end() || !slots_it->is_array()) return fail("missing field `slots`");
  for (const Json& slot : *slots_it) {
    if (!slot.is_object()) return fail("invalid slot");
    KZ_E2E_TRY(wrapped, detail::req_string(slot, "wrapped_fk_base64"));
    // One entry per slot, in header order and whatever the slot's type.
    s.wrapped_fk_base64.push_back(std::move(wrapped));
  }
  s.version = version;
  s.vault_id = std::move(vault_id);
  s.file_id = std::move(file_id);
  s.original_format_code = format_code;
  s.payload_nonce_base64 = std::move(nonce);
  return s;
}

// Shared by validate_file_header and the ensure_ functions, so the same unsupported value gives
// the same message from either: "unsupported file cipher 'ChaCha20'; upgrade the app to open it".
std::string upgrade_text(std::string_view what, std::string_view value) {
  return fmt::format("unsupported {} '{}'; upgrade the app to open it", what, value);
}

}  // namespace

// Takes the JSON body without the prefix. Success means the fields are present and well typed; the
// caller still has to run validate_file_header, as read_file_header does.
Result<FileHeader> decode_file_header(std::string_view json) {
  core_config();
  auto parsed = detail::parse_json_strict(json);
  if (!parsed) return fail(parsed.error());
  return header_from_json(*parsed);
}

// The source must stand at the start of the file. On success exactly the prefix and the JSON have
// been consumed, so the next read yields the first payload byte.
Result<HeaderRead> read_file_header(ByteSource& source) {
  const CoreConfig& config = core_config();
  std::array<uint8_t, kPrefixLen> prefix{};
  if (auto r = source.read_exact(prefix); !r) return fail("failed to read file header prefix: " + r.error());
  // The magic is tested before the other two words, so a foreign file is reported as such and not
  // as one with an odd version or length.
  if (read_le32(prefix.data()) != config.file_magic_word()) return fail("invalid file magic");
  const uint32_t version = read_le32(prefix.data() + 4);
  // Only a newer prefix version is refused, and before its length is interpreted; older ones, 0
  // included, go on. This number is separate from the "version" field inside the JSON.
  if (version > config.file_format_version)
    return fail(fmt::format(
        "encrypted file header version {} is newer than this build supports (max {}); upgrade the app to open it",
        version, config.file_format_version));
  const uint32_t len = read_le32(prefix.data() + 8);
  // This has to precede the allocation below: the length comes from the file, and a damaged one
  // could otherwise ask for almost 4 GiB.
  if (len < 1 || len > config.max_header_len)
    return fail(fmt::format("encrypted file header length {} is out of range (max {})", len, config.max_header_len));
  std::string body(len, '\0');
  if (auto r = source.read_exact(std::span(reinterpret_cast<uint8_t*>(body.data()), body.size())); !r)
    return fail("failed to read file header body: " + r.error());
  auto header = decode_file_header(body);
  if (!header) return fail("failed to decode file header: " + header.error());
  if (auto r = validate_file_header(*header); !r) return fail(r.error());
  // The offset counts from the start of the file: with a 12-byte prefix and 500 bytes of JSON the
  // payload begins at 512.
  return HeaderRead{std::move(*header), kPrefixLen + len};
}

// The first broken rule decides the error, so reordering the checks changes what is reported for a
// header with several faults.
Result<void> validate_file_header(const FileHeader& h) {
  if (util::is_blank(h.vault_id)) return fail("vault_id is required");
  if (util::is_blank(h.file_id)) return fail("file_id is required");
  if (h.slots.empty()) return fail("at least one file slot is required");
  if (util::is_blank(h.cipher.payload_nonce_base64)) return fail("payload nonce is required");
  if (h.cipher.alg != kCipherAesGcm) return fail(upgrade_text("file cipher", h.cipher.alg));
  if (parse_nonce_strategy(h.cipher.nonce_strategy) == NonceStrategy::Unknown)
    return fail(upgrade_text("nonce strategy", h.cipher.nonce_strategy));
  if (parse_aad_mode(h.cipher.aad_mode) == AadMode::Unknown) return fail(upgrade_text("file AAD mode", h.cipher.aad_mode));
  // A single slot with an unknown wrap algorithm refuses the whole header, even when the vault
  // slot itself could be unwrapped.
  for (const FileKeySlot& slot : h.slots)
    if (slot.wrap_alg != kCipherAesGcm) return fail(upgrade_text("key-wrap algorithm", slot.wrap_alg));
  return {};
}

// The first slot of type "vault" wins and later ones are ignored. It is returned as a copy, so the
// result stays valid once the header is moved, as open_file_for_vault does.
Result<FileKeySlot> find_vault_slot(const std::vector<FileKeySlot>& slots) {
  for (const FileKeySlot& slot : slots)
    if (slot.slot_type == "vault") return slot;
  return fail("vault slot not found in file header");
}

Result<void> ensure_supported_file_cipher(const FileHeader& header) {
  if (header.cipher.alg != kCipherAesGcm) return fail(upgrade_text("file cipher", header.cipher.alg));
  return {};
}

Result<void> ensure_supported_key_wrap(const FileKeySlot& slot) {
  if (slot.wrap_alg != kCipherAesGcm) return fail(upgrade_text("key-wrap algorithm", slot.wrap_alg));
  return {};
}

// Reads the header from the start of the source and leaves the source at the payload, ready for
// decryption.
Result<OpenedFile> open_file_for_vault(ByteSource& source, std::string_view vault_id,
                                       std::span<const uint8_t> vault_key) {
  KZ_E2E_TRY(read, read_file_header(source));
  // Compared before any key is used, so a file of another vault gets this message and not the
  // decryption failure that a wrong key produces.
  if (read.header.vault_id != vault_id) return fail("session vault_id does not match file vault_id");
  KZ_E2E_TRY(slot, find_vault_slot(read.header.slots));
  if (auto r = ensure_supported_key_wrap(slot); !r) return fail(r.error());
  KZ_E2E_TRY(file_key, unwrap_file_key(slot.wrapped_fk_base64, vault_key));
  return OpenedFile{std::move(read.header), std::move(file_key), read.payload_offset};
}

std::string file_header_json(const FileHeader& header) { return detail::dump_compact(header_to_json(header)); }

// The prefix carries the configured format version, while the JSON carries header.version; the two
// come from different places and are not compared here.
Result<Bytes> encode_file_header(const FileHeader& header) {
  const CoreConfig& config = core_config();
  std::string json;
  // An exception thrown while the JSON is built becomes an ordinary failed Result, so callers have
  // one kind of failure to handle.
  try {
    json = file_header_json(header);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // A header the reader would refuse is never written.
  if (json.size() > config.max_header_len)
    return fail(fmt::format("encrypted file header length {} is out of range (max {})", json.size(), config.max_header_len));
  Bytes out(kPrefixLen + json.size());
  std::memcpy(out.data(), config.file_magic.data(), 4);
  put_le32(out.data() + 4, config.file_format_version);
  // The size was held to max_header_len above, before being narrowed to 32 bits. Offsets 0, 4 and
  // 8 must match those used by read_file_header and sniffed_header_extent.
  put_le32(out.data() + 8, static_cast<uint32_t>(json.size()));
  std::memcpy(out.data() + kPrefixLen, json.data(), json.size());
  return out;
}

// Needs just the prefix and tells how many bytes prefix and JSON take together. The answer may
// exceed head.size(), which tells the caller how much more to read.
std::optional<std::size_t> sniffed_header_extent(std::span<const uint8_t> head) {
  const CoreConfig& config = core_config();
  // The size test must stay first: it keeps read_le32 from reading past a short span.
  if (head.size() < kPrefixLen || read_le32(head.data()) != config.file_magic_word()) return std::nullopt;
  const uint32_t len = read_le32(head.data() + 8);
  if (len < 1 || len > config.max_header_len) return std::nullopt;
  return kPrefixLen + len;
}

// Bytes beyond the header are ignored, so a buffer that already holds payload works too. Each
// failure, from a short buffer to bad JSON, gives the same empty answer.
std::optional<SniffedFileHeader> sniff_header_bytes(std::span<const uint8_t> bytes) {
  const auto extent = sniffed_header_extent(bytes);
  if (!extent || bytes.size() < *extent) return std::nullopt;
  const std::string_view body(reinterpret_cast<const char*>(bytes.data()) + kPrefixLen, *extent - kPrefixLen);
  auto parsed = detail::parse_json_strict(body);
  if (!parsed) return std::nullopt;
  auto sniffed = sniffed_from_json(*parsed);
  if (!sniffed) return std::nullopt;
  const SniffedFileHeader& s = *sniffed;
  // This version is the one in the JSON; the prefix version is not consulted on this path.
  if (s.version == 0 || util::is_blank(s.vault_id) || util::is_blank(s.file_id) ||
      util::is_blank(s.payload_nonce_base64) || s.wrapped_fk_base64.empty())
    return std::nullopt;
  for (const std::string& w : s.wrapped_fk_base64)
    if (util::is_blank(w)) return std::nullopt;
  return std::move(*sniffed);
}

// A file that cannot be opened is an error, whereas one that opens but is too short or has no
// recognisable header is a success holding an empty optional.
Result<std::optional<SniffedFileHeader>> sniff_file_header(const std::filesystem::path& path) {
  auto file = FileSource::open(path, 4096);
  if (!file) return fail(file.error());
  const std::optional<SniffedFileHeader> none;
  Bytes bytes(kPrefixLen);
  if (!file->read_exact(bytes)) return none;
  const auto extent = sniffed_header_extent(bytes);
  if (!extent) return none;
  // Growing the buffer keeps the prefix already read, and the rest is read in behind it, because
  // sniff_header_bytes expects the header from its first byte.
  bytes.resize(*extent);
  if (!file->read_exact(std::span(bytes).subspan(kPrefixLen))) return none;
  return sniff_header_bytes(bytes);
}

// Both conditions count: the chunk-counter strategy with a chunk size of 0 is not treated as
// chunked.
bool is_chunked_header(const FileHeader& header) {
  return header.cipher.chunk_size != 0 && parse_nonce_strategy(header.cipher.nonce_strategy) == NonceStrategy::ChunkCounter;
}

// Ties a chunk to its file, position and length. Chunk 2 of a 10-byte file cut into chunks of 4
// holds 2 bytes and gives "v|f|10|4|chunk-counter|2|2" for vault v and file f. Field order,
// separators and number format are part of the file format: change one and existing chunks no
// longer authenticate.
Result<std::string> chunk_aad(const FileHeader& header, uint32_t index, uint64_t chunk_len) {
  switch (parse_aad_mode(header.cipher.aad_mode)) {
    case AadMode::None:
      return std::string();
    case AadMode::HeaderBound:
      return fmt::format("{}|{}|{}|{}|{}|{}|{}", header.vault_id, header.file_id, header.plaintext_size,
                         header.cipher.chunk_size, header.cipher.nonce_strategy, index, chunk_len);
    // An unknown mode must end in an error, since an empty string would be taken for the mode
    // without additional data.
    case AadMode::Unknown:
      break;
  }
  return fail("unsupported file AAD mode: " + header.cipher.aad_mode);
}

// The number of decoded bytes is not checked here: "Zm9v" succeeds with three bytes.
Result<Bytes> decode_payload_nonce(std::string_view payload_nonce_base64) {
  auto nonce = base64_decode(payload_nonce_base64);
  if (!nonce) return fail("invalid payload nonce: " + nonce.error());
  return std::move(*nonce);
}

// Without a source path the result is "{}", which decode_file_metadata accepts and turns back into
// an empty path.
std::string encode_file_metadata(const FileMetadataPayload& payload) {
  OrderedJson j = OrderedJson::object();
  if (payload.plaintext_source_path) j["plaintext_source_path"] = *payload.plaintext_source_path;
  return detail::dump_compact(j);
}

Result<FileMetadataPayload> decode_file_metadata(std::string_view json) {
  auto parsed = detail::parse_json_strict(json);
  if (!parsed) return fail(parsed.error());
  if (auto r = detail::require_object(*parsed, "struct FileMetadataPayload"); !r) return fail(r.error());
  KZ_E2E_TRY(path, detail::opt_string(*parsed, "plaintext_source_path"));
  return FileMetadataPayload{std::move(path)};
}

}  // namespace kz::e2e_core
