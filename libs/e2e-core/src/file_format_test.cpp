// Header reading, validation, vault opening and key-less sniffing, including damaged headers.
#include "e2e-core/file_format.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "e2e-core/base64.hpp"
#include "e2e-core/crypto.hpp"
#include "test_support.hpp"

namespace kz::e2e_core {
namespace {

using testing::TempDir;
using testing::test_key;

// Builds valid headers with header_for and hand-made files with raw_file, so a test can spoil one
// property at a time and run the result through read_bytes_header.
class FileFormatTest : public ::testing::Test {
 protected:
  // Runs before each test, because the code under test takes its magic, version and length limit
  // from the core configuration.
  void SetUp() override { testing::install_app_config(); }

  // Gives a header that passes validation, with one vault slot wrapping the file key
  // test_key(0x42) under vault_key. The payload nonce is random, so two calls give different JSON;
  // tests that compare texts work from a single header.
  FileHeader header_for(std::span<const uint8_t> vault_key, std::string vault_id = "vault-a") {
    FileHeader h;
    h.version = 2;
    h.vault_id = std::move(vault_id);
    h.file_id = "0b6f3c1e-8f4a-4b8e-9d2a-6f1e2d3c4b5a";
    h.original_format_code = 2;
    h.cipher = {"AES-256-GCM", 262144, "chunk-counter", "header-bound-v1", base64_encode(*random_nonce()), 1};
    h.slots.push_back({"vault", "vk-active", "AES-256-GCM", *wrap_file_key(vault_key, test_key(0x42))});
    h.created_at_ms = 1700000000000;
    h.plaintext_size = 10;
    return h;
  }

  // Prefix with the given version and length, then the body.
  static Bytes raw_file(uint32_t version, uint32_t len, std::string_view body, std::string_view magic = "KZIB") {
    Bytes out(magic.begin(), magic.end());
    // Writes both words low byte first, as the reader expects: 262145 (0x00040001) becomes 01 00
    // 04 00. The length is taken as given and may disagree with the body, which is how the damaged
    // files are made.
    for (uint32_t v : {version, len})
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  // Goes through a real file, so FileSource is exercised as well. The result owns its strings and
  // does not depend on the temporary directory after the return.
  static Result<HeaderRead> read_bytes_header(const Bytes& bytes) {
    TempDir dir;
    testing::write_bytes(dir / "f.kze", bytes);
    auto src = FileSource::open(dir / "f.kze");
    EXPECT_TRUE(src);
    return read_file_header(*src);
  }
};

TEST_F(FileFormatTest, EncodeThenReadRoundTrips) {
  const auto key = test_key(1);
  FileHeader h = header_for(key);
  h.encrypted_metadata = EncryptedMetadataBlob{"bm9uY2U=", "Y2lwaGVy"};
  auto bytes = encode_file_header(h);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "KZIB");
  // Byte 4 is the low byte of the little-endian version word.
  EXPECT_EQ((*bytes)[4], 2);
  // The JSON starts after the 12 bytes of prefix and runs to the end of the encoded header.
  const std::string json(bytes->begin() + 12, bytes->end());
  EXPECT_EQ(json.find(' '), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // Together with the two searches below it pins the key order as well as the values.
  EXPECT_EQ(json.rfind(R"({"version":2,"vault_id":"vault-a","file_id":")", 0), 0u);
  EXPECT_NE(json.find(R"("original_format_code":2,"cipher":{"alg":"AES-256-GCM","chunk_size":262144,)"
                      R"("nonce_strategy":"chunk-counter","aad_mode":"header-bound-v1","payload_nonce_base64":")"),
            std::string::npos);
  EXPECT_NE(json.find(R"("created_at_ms":1700000000000,"plaintext_size":10,"encrypted_metadata":{"nonce_base64":"bm9uY2U=","ciphertext_base64":"Y2lwaGVy"}})"),
            std::string::npos);

  Bytes file = *bytes;
  file.push_back(0xEE);  // payload follows
  auto read = read_bytes_header(file);
  ASSERT_TRUE(read) << read.error();
  // The extra payload byte must not count: the offset points at 0xEE, right behind the JSON.
  EXPECT_EQ(read->payload_offset, 12 + json.size());
  // Writing the decoded header again must give the same text, which compares the written fields in
  // one go.
  EXPECT_EQ(file_header_json(read->header), json);
}

// header_for leaves the metadata unset, so only the format code has to be emptied here. Absent
// values must drop their key, not appear as null.
TEST_F(FileFormatTest, ZeroFormatCodeAndAbsentMetadataAreLeftOut) {
  FileHeader h = header_for(test_key(1));
  h.original_format_code.reset();
  const std::string json = file_header_json(h);
  EXPECT_EQ(json.find("original_format_code"), std::string::npos);
  EXPECT_EQ(json.find("encrypted_metadata"), std::string::npos);
}

// Each case spoils one property of a valid file. The case with length 262145 has far fewer bytes
// behind it, yet expects the range error, which shows that the limit is applied before the body is
// read.
TEST_F(FileFormatTest, PrefixFaults) {
  const std::string body = file_header_json(header_for(test_key(1)));
  // The true length of the JSON; the cases add to it to claim bytes that are missing or are not
  // JSON.
  const auto n = static_cast<uint32_t>(body.size());
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error_prefix;
  } cases[] = {
      {"empty", {}, "failed to read file header prefix: "},
      {"eleven bytes", Bytes{'K', 'Z', 'I', 'B', 2, 0, 0, 0, 1, 0, 0},
       "failed to read file header prefix: "},
      {"bad magic", raw_file(2, n, body, "KZIX"), "invalid file magic"},
      {"version 3", raw_file(3, n, body),
       "encrypted file header version 3 is newer than this build supports (max 2); upgrade the app to open it"},
      {"length 0", raw_file(2, 0, body), "encrypted file header length 0 is out of range (max 262144)"},
      {"length 262145", raw_file(2, 262145, body),
       "encrypted file header length 262145 is out of range (max 262144)"},
      {"truncated body", raw_file(2, n + 5, body), "failed to read file header body: "},
      {"trailing garbage", raw_file(2, n + 3, body + "xyz"), "failed to decode file header: "},
      // The decoder would stop at a NUL byte; the H bytes are read whole.
      {"NUL then garbage", raw_file(2, n + 4, body + std::string("\0xyz", 4)), "failed to decode file header: "},
      {"NUL padding", raw_file(2, n + 2, body + std::string(2, '\0')), "failed to decode file header: "},
      {"not json", raw_file(2, 5, "hello"), "failed to decode file header: "},
  };
  for (const Case& c : cases) {
    auto r = read_bytes_header(c.bytes);
    ASSERT_FALSE(r) << c.name;
    // Only the start of the message is compared, since for several cases the rest comes from the
    // reading or parsing layer.
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error();
  }
}

// The version loop changes the prefix alone; the JSON inside keeps its version 2. With the 262145
// case of PrefixFaults, the last read pins the length limit from both sides.
TEST_F(FileFormatTest, OlderVersionsAndMaximalLengthAreRead) {
  std::string body = file_header_json(header_for(test_key(1)));
  for (uint32_t version : {0u, 1u, 2u}) {
    auto r = read_bytes_header(raw_file(version, static_cast<uint32_t>(body.size()), body));
    EXPECT_TRUE(r) << version << ": " << r.error();
  }
  // White space may follow the object inside the H bytes; 262144 is the largest length accepted.
  body.resize(262144, ' ');
  auto r = read_bytes_header(raw_file(2, 262144, body));
  EXPECT_TRUE(r) << r.error();
}

TEST_F(FileFormatTest, DuplicateKeysAreRefused) {
  const std::string body = file_header_json(header_for(test_key(1)));
  // A second vault_id at top level, and a second alg inside the cipher.
  std::string dup_top = body;
  // Position 1 is just behind the opening brace, so "vault-b" comes before the original "vault-a".
  dup_top.insert(1, R"("vault_id":"vault-b",)");
  std::string dup_inner = body;
  // The quoted "alg" is first found in the cipher object; "wrap_alg" does not match because of the
  // opening quote. The repeated value is the same as the original, so even agreeing duplicates are
  // refused.
  dup_inner.insert(dup_inner.find(R"("alg")"), R"("alg":"AES-256-GCM",)");
  for (const std::string& b : {dup_top, dup_inner}) {
    // The length is taken from the changed text, so the prefix is right and the duplicate key is
    // the only fault.
    auto r = read_bytes_header(raw_file(2, static_cast<uint32_t>(b.size()), b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("failed to decode file header: duplicate field", 0), 0u) << r.error();
  }
}

// Checks each rule directly and through a written file. The last case breaks two rules and expects
// the message of the earlier one.
TEST_F(FileFormatTest, ValidationRulesInOrder) {
  const FileHeader good = header_for(test_key(1));
  struct Case {
    const char* name;
    std::function<void(FileHeader&)> mutate;
    std::string error;
  } cases[] = {
      {"blank vault", [](FileHeader& h) { h.vault_id = " \t"; }, "vault_id is required"},
      {"blank file id", [](FileHeader& h) { h.file_id = "   "; }, "file_id is required"},
      {"no slots", [](FileHeader& h) { h.slots.clear(); }, "at least one file slot is required"},
      {"blank nonce", [](FileHeader& h) { h.cipher.payload_nonce_base64 = ""; }, "payload nonce is required"},
      {"cipher", [](FileHeader& h) { h.cipher.alg = "ChaCha20"; },
       "unsupported file cipher 'ChaCha20'; upgrade the app to open it"},
      {"strategy", [](FileHeader& h) { h.cipher.nonce_strategy = "random"; },
       "unsupported nonce strategy 'random'; upgrade the app to open it"},
      {"aad", [](FileHeader& h) { h.cipher.aad_mode = "header-bound-v9"; },
       "unsupported file AAD mode 'header-bound-v9'; upgrade the app to open it"},
      {"wrap", [](FileHeader& h) { h.slots.push_back({"device", "d", "RSA", "eA=="}); },
       "unsupported key-wrap algorithm 'RSA'; upgrade the app to open it"},
      {"first wins", [](FileHeader& h) { h.vault_id = ""; h.cipher.alg = "x"; }, "vault_id is required"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that faults do not pile up and an earlier rule does not hide
    // the one being tested.
    FileHeader h = good;
    c.mutate(h);
    auto r = validate_file_header(h);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // read_file_header answers the same text.
    const std::string body = file_header_json(h);
    // These headers are well-formed JSON with the right types, so decoding succeeds and the
    // refusal comes from validation, whose text read_file_header passes on without a prefix of its
    // own.
    auto read = read_bytes_header(raw_file(2, static_cast<uint32_t>(body.size()), body));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  // A chunk size of 0 is valid with the single-shot strategy; the header then counts as not
  // chunked.
  FileHeader single = good;
  single.cipher.nonce_strategy = "single-shot";
  single.cipher.chunk_size = 0;
  EXPECT_TRUE(validate_file_header(single));
  EXPECT_FALSE(is_chunked_header(single));
  EXPECT_TRUE(is_chunked_header(good));
}

TEST_F(FileFormatTest, AbsentAadModeAndSuiteReadAsDefaults) {
  FileHeader h = header_for(test_key(1));
  std::string body = file_header_json(h);
  // The erased text includes one comma, here the trailing one, so that the JSON stays valid.
  const std::string aad = R"("aad_mode":"header-bound-v1",)";
  body.erase(body.find(aad), aad.size());
  // suite_id is the last key of the cipher object, so its leading comma has to go with it.
  const std::string suite = R"(,"suite_id":1)";
  body.erase(body.find(suite), suite.size());
  auto r = read_bytes_header(raw_file(2, static_cast<uint32_t>(body.size()), body));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->header.cipher.aad_mode, "none");
  // The field is gone from the text, so this 1 is the configured default and not the value set by
  // header_for.
  EXPECT_EQ(r->header.cipher.suite_id, 1u);
  EXPECT_EQ(*chunk_aad(r->header, 0, 10), "");
}

// Ten bytes in chunks of 4 split into 4, 4 and 2, so index 2 goes with length 2. The exact string
// matters because encryption and decryption must build the same one.
TEST_F(FileFormatTest, ChunkAad) {
  FileHeader h = header_for(test_key(1), "v");
  h.file_id = "f";
  h.plaintext_size = 10;
  h.cipher.chunk_size = 4;
  auto aad = chunk_aad(h, 2, 2);
  ASSERT_TRUE(aad);
  EXPECT_EQ(*aad, "v|f|10|4|chunk-counter|2|2");
  EXPECT_EQ(aad->size(), 26u);
  // An empty mode acts like "none", while an unknown word is an error and not an empty string.
  h.cipher.aad_mode = "";
  EXPECT_EQ(*chunk_aad(h, 2, 2), "");
  h.cipher.aad_mode = "none";
  EXPECT_EQ(*chunk_aad(h, 2, 2), "");
  h.cipher.aad_mode = "weird";
  EXPECT_EQ(chunk_aad(h, 2, 2).error(), "unsupported file AAD mode: weird");
}

TEST_F(FileFormatTest, OpenForVault) {
  const auto key = test_key(1);
  FileHeader h = header_for(key);
  // A device slot first: the vault slot after it is used.
  h.slots.insert(h.slots.begin(), FileKeySlot{"device", "x", "AES-256-GCM", "AAAA"});
  TempDir dir;
  testing::write_bytes(dir / "f.kze", *encode_file_header(h));
  {
    // Each attempt opens the file anew, because reading the header moves the source forward.
    auto src = FileSource::open(dir / "f.kze");
    auto opened = open_file_for_vault(*src, "vault-a", key);
    ASSERT_TRUE(opened) << opened.error();
    // 0x42 is the seed of the file key that header_for wrapped, so this shows that the wrapped key
    // came back and not the vault key.
    EXPECT_EQ(opened->file_key.span()[0], 0x42);
    EXPECT_EQ(opened->file_key.size(), 32u);
  }
  {
    auto src = FileSource::open(dir / "f.kze");
    EXPECT_EQ(open_file_for_vault(*src, "vault-b", key).error(), "session vault_id does not match file vault_id");
  }
  {
    auto src = FileSource::open(dir / "f.kze");
    // The vault id matches this time, so the failure comes from unwrapping with the wrong key and
    // has a different message from the case above.
    EXPECT_EQ(open_file_for_vault(*src, "vault-a", test_key(2)).error(), "decryption failed");
  }
  // The device slot was inserted in front, so index 1 is the vault slot; removing it leaves a list
  // without one.
  h.slots.erase(h.slots.begin() + 1);
  EXPECT_EQ(find_vault_slot(h.slots).error(), "vault slot not found in file header");
}

TEST_F(FileFormatTest, SniffRecognisesOnlyOurFiles) {
  TempDir dir;
  const FileHeader h = header_for(test_key(1));
  testing::write_bytes(dir / "ok.kze", *encode_file_header(h));
  auto sniffed = sniff_file_header(dir / "ok.kze");
  ASSERT_TRUE(sniffed);
  ASSERT_TRUE(sniffed->has_value());
  EXPECT_EQ((*sniffed)->vault_id, "vault-a");
  EXPECT_EQ((*sniffed)->original_format_code, 2);
  EXPECT_EQ((*sniffed)->wrapped_fk_base64.size(), 1u);

  // A newer version still sniffs (the version is not checked).
  const std::string body = file_header_json(h);
  // Only the prefix says 9; read_file_header would refuse this file for its version, but sniffing
  // still recognises it.
  testing::write_bytes(dir / "v9.kze", raw_file(9, static_cast<uint32_t>(body.size()), body));
  EXPECT_TRUE(sniff_file_header(dir / "v9.kze")->has_value());

  FileHeader blank_slot = h;
  // A blank wrapped key makes the whole header unrecognised, although the field is present and a
  // string.
  blank_slot.slots[0].wrapped_fk_base64 = " ";
  const std::string blank_body = file_header_json(blank_slot);
  FileHeader zero = h;
  zero.version = 0;  // the JSON version, not the prefix
  const std::string zero_body = file_header_json(zero);
  // The names double as file names in the temporary directory. The cases fail at different stages:
  // magic, prefix read, JSON parsing, field checks and length range.
  const std::pair<const char*, Bytes> not_ours[] = {
      {"jpeg", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0}},
      {"short", Bytes{'K', 'Z', 'I', 'B'}},
      {"garbage json", raw_file(2, 3, "{x}")},
      {"version 0", raw_file(2, static_cast<uint32_t>(zero_body.size()), zero_body)},
      {"blank slot", raw_file(2, static_cast<uint32_t>(blank_body.size()), blank_body)},
      {"length 0", raw_file(2, 0, body)},
  };
  for (const auto& [name, bytes] : not_ours) {
    testing::write_bytes(dir / name, bytes);
    auto r = sniff_file_header(dir / name);
    // Two separate answers: the call succeeds, since the file could be opened, and the optional
    // inside is empty.
    ASSERT_TRUE(r) << name;
    EXPECT_FALSE(r->has_value()) << name;
  }
  // A file that cannot be opened is the contrast to the cases above: the call itself fails and
  // passes on the system's reason.
  auto missing = sniff_file_header(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

TEST_F(FileFormatTest, SniffFromBytesAlreadyRead) {
  const FileHeader h = header_for(test_key(1));
  const Bytes whole = *encode_file_header(h);
  const std::string body = file_header_json(h);
  // The file is the header alone, so the extent equals its full size.
  ASSERT_EQ(sniffed_header_extent(whole), whole.size());
  ASSERT_TRUE(sniff_header_bytes(whole));
  EXPECT_EQ(sniff_header_bytes(whole)->vault_id, "vault-a");
  // A buffer read past the header must give the same answer; the 100 extra bytes lie beyond the
  // extent and are not parsed.
  Bytes with_payload = whole;
  with_payload.insert(with_payload.end(), 100, 0x5A);
  EXPECT_EQ(sniff_header_bytes(with_payload)->original_format_code, 2);

  // One more than the configured limit, the smallest length that must be refused for its size.
  const uint32_t too_long = static_cast<uint32_t>(core_config().max_header_len + 1);
  const struct {
    const char* what;
    Bytes head;
    // The extent expected from the prefix alone. It is the full size even for the two cases whose
    // buffer ends early, because it tells how much to read and not how much is there.
    std::optional<std::size_t> extent;
  } cases[] = {
      {"nothing", {}, std::nullopt},
      {"prefix cut short", Bytes(whole.begin(), whole.begin() + 11), std::nullopt},
      {"prefix alone", Bytes(whole.begin(), whole.begin() + 12), whole.size()},
      {"header cut short", Bytes(whole.begin(), whole.end() - 1), whole.size()},
      {"other magic", raw_file(2, static_cast<uint32_t>(body.size()), body, "KZIX"), std::nullopt},
      {"length 0", raw_file(2, 0, body), std::nullopt},
      {"length over the limit", raw_file(2, too_long, body), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sniffed_header_extent(c.head), c.extent);
    EXPECT_FALSE(sniff_header_bytes(c.head));  // none of them holds a whole header
  }
}

TEST_F(FileFormatTest, PayloadNonceAndMetadata) {
  // "Zg" lacks its padding, so decoding fails and the lower error appears behind the nonce prefix.
  // "Zm9v" needs none: four characters give three bytes.
  EXPECT_EQ(decode_payload_nonce("Zg").error(), "invalid payload nonce: invalid length");
  EXPECT_EQ(decode_payload_nonce("Zm9v")->size(), 3u);
  FileMetadataPayload m{"/home/u/clip.mov"};
  EXPECT_EQ(encode_file_metadata(m), R"({"plaintext_source_path":"/home/u/clip.mov"})");
  // An absent path leaves the key out, so the payload shrinks to an empty object.
  EXPECT_EQ(encode_file_metadata({}), "{}");
  EXPECT_EQ(*decode_file_metadata(encode_file_metadata(m))->plaintext_source_path, "/home/u/clip.mov");
}

}  // namespace
}  // namespace kz::e2e_core
