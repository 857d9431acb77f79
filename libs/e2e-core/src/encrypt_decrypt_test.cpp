// Encryption and decryption of whole files: round trips at every chunk edge, naming, and the
// corruption cases (tampered, truncated, swapped, extended files).
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e-core/base64.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-core/decrypt.hpp"
#include "e2e-core/encrypt.hpp"
#include "e2e-core/file_format.hpp"
#include "e2e-core/media_reader.hpp"
#include "e2e-core/resume.hpp"
#include "e2e-core/session.hpp"
#include "test-support/log_capture.hpp"
#include "test_support.hpp"

namespace kz::e2e_core {
namespace {

namespace fs = std::filesystem;
using testing::pattern_bytes;
using testing::read_bytes;
using testing::TempDir;
using testing::test_key;
using testing::write_bytes;

// Chunk size that chunk_size_for gives files of up to 16 MiB. The tests below compute chunk counts
// and payload offsets from it, so it has to move together with the lowest tier of that function.
constexpr uint64_t kSmall = 262144;

// Each test gets a fresh folder and the same fixed vault key. The two wrappers pin session id "s1"
// and vault "vault-a" and hand back the library's Result unchanged, so a test can check the exact
// error text.
class EncryptDecryptTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::install_app_config(); }

  // With out set to nullopt the library picks the output name. The two empty braces leave the
  // filename prefix and suffix unset; tests of those build their own request.
  Result<EncryptFileResponse> encrypt(const fs::path& in, std::optional<fs::path> out, const EncryptOptions& o = {}) {
    EncryptFileRequest req{"s1", in.string(), out ? std::optional(out->string()) : std::nullopt, {}, {}};
    return encrypt_file("vault-a", key_, req, o);
  }
  // An empty key span stands for key_, so only tests of a wrong key pass one. An empty key itself
  // cannot be tried through this wrapper.
  Result<DecryptFileResponse> decrypt(const fs::path& in, std::optional<fs::path> out,
                                      std::span<const uint8_t> key = {}) {
    DecryptFileRequest req{"s1", in.string(), out ? std::optional(out->string()) : std::nullopt};
    return decrypt_file("vault-a", key.empty() ? std::span<const uint8_t>(key_) : key, req);
  }

  SecretBytes key_ = test_key(0x5A);
  TempDir dir_;
};

TEST_F(EncryptDecryptTest, RoundTripsAtEveryChunkEdge) {
  // No chunk at all, a one-byte chunk, one byte under, at and over a full chunk, then three full
  // chunks with a fourth of 5 bytes. The size also seeds the pattern, so content differs from pass
  // to pass.
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, kSmall - 1, kSmall, kSmall + 1, 3 * kSmall + 5}) {
    SCOPED_TRACE(size);
    const Bytes plain = pattern_bytes(size, static_cast<uint32_t>(size));
    write_bytes(dir_ / "in.mov", plain);
    // Outputs of the previous pass must go first: encrypt and decrypt refuse a path that already
    // exists, so the second size would fail otherwise.
    fs::remove(dir_ / "out.kze");
    fs::remove(dir_ / "back.mov");
    auto enc = encrypt(dir_ / "in.mov", dir_ / "out.kze");
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_EQ(enc->plaintext_size, size);
    EXPECT_EQ(enc->vault_id, "vault-a");
    EXPECT_EQ(enc->output_path, (dir_ / "out.kze").string());
    // Output is built under the .partial name with a checkpoint beside it. Success must leave
    // neither behind.
    EXPECT_FALSE(fs::exists(dir_ / "out.kze.partial"));
    EXPECT_FALSE(fs::exists(dir_ / "out.kze.partial.checkpoint.json"));

    const auto split = testing::split_encrypted(dir_ / "out.kze");
    // Division rounded up, since a short last chunk still carries its own 16-byte tag. For size
    // 262145 this is 524288 / 262144 = 2 chunks, so the payload is 262145 + 32 = 262177 bytes.
    // Size 0 gives 0 chunks and an empty payload.
    const uint64_t chunks = (size + kSmall - 1) / kSmall;
    EXPECT_EQ(split.payload.size(), size + 16 * chunks);
    EXPECT_EQ(enc->encrypted_size, fs::file_size(dir_ / "out.kze"));
    EXPECT_EQ(split.header.file_id, enc->file_id);
    EXPECT_EQ(split.header.cipher.chunk_size, kSmall);
    EXPECT_EQ(split.header.original_format_code, 15);  // mov
    ASSERT_TRUE(split.header.encrypted_metadata);

    auto dec = decrypt(dir_ / "out.kze", dir_ / "back.mov");
    ASSERT_TRUE(dec) << dec.error();
    EXPECT_EQ(dec->plaintext_size, size);
    EXPECT_EQ(dec->file_id, enc->file_id);
    EXPECT_EQ(read_bytes(dir_ / "back.mov"), plain);
  }
}

TEST_F(EncryptDecryptTest, ChunkSizeThresholdsAreInclusive) {
  const uint64_t mib = 1024 * 1024;
  // A size equal to a limit stays in the lower tier, and one byte more moves up: 16 MiB still uses
  // 256 KiB chunks, 16 MiB + 1 uses 1 MiB chunks.
  EXPECT_EQ(chunk_size_for(0), 262144u);
  EXPECT_EQ(chunk_size_for(16 * mib), 262144u);
  EXPECT_EQ(chunk_size_for(16 * mib + 1), 1048576u);
  EXPECT_EQ(chunk_size_for(256 * mib), 1048576u);
  EXPECT_EQ(chunk_size_for(256 * mib + 1), 4194304u);
}

TEST_F(EncryptDecryptTest, MetadataSealsTheResolvedSourcePath) {
  write_bytes(dir_ / "real.jpg", pattern_bytes(10));
  fs::create_symlink(dir_ / "real.jpg", dir_ / "link.jpg");
  auto enc = encrypt(dir_ / "link.jpg", dir_ / "x.kze");
  ASSERT_TRUE(enc) << enc.error();
  const auto split = testing::split_encrypted(dir_ / "x.kze");
  auto src = FileSource::open(dir_ / "x.kze");
  // Metadata opens in two steps: the vault key unwraps the file key from the header, then the file
  // key, not the vault key, opens the metadata.
  auto opened = open_file_for_vault(*src, "vault-a", key_);
  ASSERT_TRUE(opened);
  auto meta = open_file_metadata(opened->header, opened->file_key);
  ASSERT_TRUE(meta);
  // The expected path goes through canonical as well, because the temporary folder may itself lie
  // behind a symlink.
  EXPECT_EQ(*meta->plaintext_source_path, fs::canonical(dir_ / "real.jpg").string());
}

TEST_F(EncryptDecryptTest, DefaultOutputNamesAndAffixes) {
  write_bytes(dir_ / "clip.mov", pattern_bytes(100));
  // A blank prefix counts as none, and the leading dots of the suffix shrink to one: "..kze" gives
  // file_id + ".kze". With no output path the file lands beside its input.
  EncryptFileRequest req{"s1", (dir_ / "clip.mov").string(), {}, "  ", "..kze"};
  auto enc = encrypt_file("vault-a", key_, req);
  ASSERT_TRUE(enc) << enc.error();
  EXPECT_EQ(enc->output_path, (dir_ / (enc->file_id + ".kze")).string());

  // A prefix is joined to the file id with an underscore. Without a suffix the name gets no
  // extension at all.
  req.output_filename_prefix = "vault";
  req.output_filename_suffix = std::nullopt;
  enc = encrypt_file("vault-a", key_, req);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->output_path, (dir_ / ("vault_" + enc->file_id)).string());

  // Bad affixes are reported, not cleaned up. ".." holds no separator, so it needs the separate
  // segment rule, and a backslash is refused as a separator on every platform.
  req.output_filename_prefix = "a/b";
  EXPECT_EQ(encrypt_file("vault-a", key_, req).error(), "output_filename_prefix must not contain path separators");
  req.output_filename_prefix = "..";
  EXPECT_EQ(encrypt_file("vault-a", key_, req).error(), "output_filename_prefix must be a filename segment");
  req.output_filename_prefix = std::nullopt;
  req.output_filename_suffix = "x\\y";
  EXPECT_EQ(encrypt_file("vault-a", key_, req).error(), "output_filename_suffix must not contain path separators");
  // With an explicit output path the affixes are not looked at.
  req.output_filename_prefix = "a/b";
  req.output_path = (dir_ / "explicit.kze").string();
  EXPECT_TRUE(encrypt_file("vault-a", key_, req));

  // Whitespace alone counts as missing. The input "x" does not exist either, yet the session error
  // is the one returned, so the request fields are checked before the file is touched.
  EXPECT_EQ(encrypt_file("vault-a", key_, {" ", "x", {}, {}, {}}).error(), "session_id is required");
  EXPECT_EQ(encrypt_file("vault-a", key_, {"s", "  ", {}, {}, {}}).error(), "input_path is required");
  // rfind(text, 0) == 0 means "starts with". Only the fixed start of the message is compared, as
  // the rest depends on the path or the system.
  EXPECT_EQ(encrypt(dir_ / "missing.mov", dir_ / "m.kze").error().rfind("failed to stat source file: ", 0), 0u);
}

TEST_F(EncryptDecryptTest, NeverReplacesAnExistingOutputUnlessAsked) {
  write_bytes(dir_ / "in.png", pattern_bytes(50));
  write_bytes(dir_ / "taken.kze", Bytes{1, 2, 3});
  auto enc = encrypt(dir_ / "in.png", dir_ / "taken.kze");
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error(), "output file already exists: " + (dir_ / "taken.kze").string());
  // The bytes are compared as well as the error, because a refusal that came after opening the
  // file for writing would already have emptied it.
  EXPECT_EQ(read_bytes(dir_ / "taken.kze"), (Bytes{1, 2, 3}));
  // Re-sealing a file the caller owns (thumbnails, covers) replaces it.
  EncryptOptions replace;
  replace.replace_existing = true;
  ASSERT_TRUE(encrypt(dir_ / "in.png", dir_ / "taken.kze", replace));
  // The three bytes written above were no file header, so finding one now shows that the content
  // really was replaced. The outer result covers read errors, the inner optional tells whether a
  // header was found.
  EXPECT_TRUE(sniff_file_header(dir_ / "taken.kze")->has_value());

  write_bytes(dir_ / "user.png", Bytes{9});
  auto dec = decrypt(dir_ / "taken.kze", dir_ / "user.png");
  ASSERT_FALSE(dec);
  EXPECT_EQ(read_bytes(dir_ / "user.png"), Bytes{9});
}

TEST_F(EncryptDecryptTest, DecryptDefaultOutputNames) {
  const Bytes plain = pattern_bytes(1000);
  write_bytes(dir_ / "photo.jpg", plain);
  ASSERT_TRUE(encrypt(dir_ / "photo.jpg", dir_ / "sealed.kze"));

  // The sealed source path is free: the plaintext returns there.
  fs::remove(dir_ / "photo.jpg");
  auto dec = decrypt(dir_ / "sealed.kze", std::nullopt);
  ASSERT_TRUE(dec) << dec.error();
  EXPECT_EQ(dec->output_path, (dir_ / "photo.jpg").string());
  EXPECT_EQ(read_bytes(dir_ / "photo.jpg"), plain);
  // Taken now: a numbered sibling.
  dec = decrypt(dir_ / "sealed.kze", std::nullopt);
  ASSERT_TRUE(dec);
  // The number goes before the extension, so the file keeps its type.
  EXPECT_EQ(dec->output_path, (dir_ / "photo (1).jpg").string());
  EXPECT_EQ(read_bytes(dir_ / "photo (1).jpg"), plain);

  // Without metadata: by the input name.
  auto without_meta = [&](const fs::path& target, std::optional<uint16_t> code) {
    // Takes the sealed file apart, changes two header fields and puts it back with the payload
    // untouched. The results still decrypt, so neither the metadata nor the format code takes part
    // in opening the chunks.
    auto split = testing::split_encrypted(dir_ / "sealed.kze");
    split.header.encrypted_metadata.reset();
    split.header.original_format_code = code;
    testing::join_encrypted(target, split.header, split.payload);
  };
  // Naming from the input: a .kze ending is dropped, so clip.kze gives clip. Any other name gets
  // .decrypted added, which keeps the output from colliding with the input.
  without_meta(dir_ / "clip.kze", std::nullopt);
  dec = decrypt(dir_ / "clip.kze", std::nullopt);
  ASSERT_TRUE(dec) << dec.error();
  EXPECT_EQ(dec->output_path, (dir_ / "clip").string());
  without_meta(dir_ / "x.bin", std::nullopt);
  EXPECT_EQ(decrypt(dir_ / "x.bin", std::nullopt)->output_path, (dir_ / "x.bin.decrypted").string());
  // Format code 2 adds its extension after .decrypted, so the type survives even when the sealed
  // source path is gone.
  without_meta(dir_ / "y.bin", 2);
  EXPECT_EQ(decrypt(dir_ / "y.bin", std::nullopt)->output_path, (dir_ / "y.bin.decrypted.jpeg").string());
  EXPECT_EQ(read_bytes(dir_ / "y.bin.decrypted.jpeg"), plain);
}

TEST_F(EncryptDecryptTest, EmptyPlaintextGivesHeaderOnlyFileAndEmptyOutput) {
  write_bytes(dir_ / "empty.txt", {});
  auto enc = encrypt(dir_ / "empty.txt", dir_ / "empty.kze");
  ASSERT_TRUE(enc);
  // Zero chunks means zero tags, so nothing follows the header. Decryption must still create the
  // output, though it never has a chunk to write.
  EXPECT_TRUE(testing::split_encrypted(dir_ / "empty.kze").payload.empty());
  ASSERT_TRUE(decrypt(dir_ / "empty.kze", dir_ / "empty.out"));
  EXPECT_EQ(fs::file_size(dir_ / "empty.out"), 0u);
}

TEST_F(EncryptDecryptTest, WrongKeyFailsBeforeAnyOutput) {
  write_bytes(dir_ / "in.mp4", pattern_bytes(5000));
  ASSERT_TRUE(encrypt(dir_ / "in.mp4", dir_ / "e.kze"));
  // The wrong key already fails at unwrapping the file key, before an output is opened, hence no
  // .partial. The message is the same as for a damaged payload.
  auto dec = decrypt(dir_ / "e.kze", dir_ / "out.mp4", test_key(1));
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error(), "decryption failed");
  EXPECT_FALSE(fs::exists(dir_ / "out.mp4.partial"));
  DecryptFileRequest req{"s1", (dir_ / "e.kze").string(), (dir_ / "o").string()};
  // The key is right here and only the vault id differs, so the id is compared by itself and has
  // its own message.
  EXPECT_EQ(decrypt_file("vault-b", key_, req).error(), "session vault_id does not match file vault_id");
}

// Every flipped payload byte fails; a flipped header byte either fails or (for fields the format
// does not authenticate, such as created_at_ms) still yields exactly the original plaintext.
TEST_F(EncryptDecryptTest, TamperedBytesNeverYieldWrongPlaintext) {
  // Two chunks: one full and one of 100 bytes, so both a full and a short last chunk are damaged
  // below.
  const Bytes plain = pattern_bytes(kSmall + 100);
  write_bytes(dir_ / "in.bin", plain);
  ASSERT_TRUE(encrypt(dir_ / "in.bin", dir_ / "good.kze"));
  const Bytes good = read_bytes(dir_ / "good.kze");
  const auto split = testing::split_encrypted(dir_ / "good.kze");
  // The payload runs to the end of the file, so the difference of the two sizes is the header
  // length, prefix included.
  const std::size_t payload_at = good.size() - split.payload.size();

  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < payload_at; ++i) positions.push_back(i);  // every header byte
  // Distance between sealed chunks: 262144 bytes of ciphertext plus a 16-byte tag, 262160 in all.
  const std::size_t c = kSmall + 16;
  for (std::size_t chunk = 0; chunk < 2; ++chunk) {
    const std::size_t start = payload_at + chunk * c;
    // The last chunk is short, so its end is the end of the file: 100 + 16 = 116 bytes here. The
    // step of 4099 samples 64 places in the full chunk but only the first byte of this one; the
    // tag bytes and the last ciphertext byte are added for both.
    const std::size_t end = std::min(good.size(), start + c);
    for (std::size_t i = start; i < end; i += 4099) positions.push_back(i);
    for (std::size_t i = end - 16; i < end; ++i) positions.push_back(i);  // the tag
    positions.push_back(end - 17);
  }
  // Keeps the plaintext in memory, so the many header cases need no output files.
  struct Collect : ByteSink {
    Bytes out;
    Result<void> write(std::span<const uint8_t> b) override {
      out.insert(out.end(), b.begin(), b.end());
      return {};
    }
  };
  // Byte ranges of the header values the format binds (through the AAD, the key wrap or
  // validation): a flip inside them must always fail.
  const std::string json(good.begin() + 12, good.begin() + static_cast<std::ptrdiff_t>(payload_at));
  // Tells whether a file position lies inside one of the bound values. It finds the first "key":
  // in the JSON text; the opening quote in the needle stops "alg" from matching within "wrap_alg".
  // A string value ends at its closing quote, a number at the next comma or brace. A key that is
  // absent is skipped.
  auto bound = [&](std::size_t pos) {
    for (const char* key : {"vault_id", "file_id", "plaintext_size", "chunk_size", "payload_nonce_base64",
                            "wrapped_fk_base64", "nonce_strategy", "aad_mode", "alg", "wrap_alg"}) {
      const std::string needle = std::string("\"") + key + "\":";
      const std::size_t at = json.find(needle);
      if (at == std::string::npos) continue;
      std::size_t start = at + needle.size(), end;
      if (json[start] == '"') {
        ++start;
        end = json.find('"', start);
        // Nonce bytes 8..11 are replaced by the chunk counter (characters 10 and on, for a flip of
        // the lowest bit), so they are not part of any chunk nonce.
        if (std::string_view(key) == "payload_nonce_base64") end = start + 10;
      } else {
        end = json.find_first_of(",}", start);
      }
      // start and end index the JSON text, which begins 12 bytes into the file, so the prefix
      // length is added before comparing. The end is exclusive.
      if (pos >= 12 + start && pos < 12 + end) return true;
    }
    return false;
  };
  std::size_t header_survivors = 0;
  for (std::size_t pos : positions) {
    Bytes bad = good;
    bad[pos] ^= 0x01;
    write_bytes(dir_ / "bad.kze", bad);
    if (pos < payload_at) {
      // Header bytes, in memory (hundreds of cases).
      auto src = FileSource::open(dir_ / "bad.kze");
      auto opened = open_file_for_vault(*src, "vault-a", key_);
      // For a header byte, refusing to open the file is a good outcome, and so is a payload that
      // fails to decrypt. Only a full success needs the checks below.
      if (!opened) continue;
      Collect sink;
      if (decrypt_payload(*src, sink, opened->header, opened->file_key)) {
        EXPECT_FALSE(bound(pos)) << "bound header byte " << pos << " was not checked";
        ++header_survivors;
        EXPECT_EQ(sink.out, plain) << "header byte " << pos;
      }
      continue;
    }
    // Leftovers of an earlier pass are cleared, so each case starts from the first chunk and the
    // checks below speak for this position alone.
    fs::remove(dir_ / "bad.out.partial");
    fs::remove(dir_ / "bad.out.partial.checkpoint.json");
    auto dec = decrypt(dir_ / "bad.kze", dir_ / "bad.out");
    ASSERT_FALSE(dec) << "payload byte " << pos;
    EXPECT_EQ(dec.error(), "decryption failed") << pos;
    EXPECT_FALSE(fs::exists(dir_ / "bad.out")) << pos;
    EXPECT_FALSE(fs::exists(dir_ / "bad.out.partial")) << pos;
  }
  // Keeps the test from passing on a header that is mostly ignored: fewer than half of its bytes
  // may be flipped without a failure.
  EXPECT_LT(header_survivors, payload_at / 2);
}

TEST_F(EncryptDecryptTest, TruncatedSwappedAndExtendedFilesFail) {
  // Equal lengths matter for the swap: every offset and size stays valid, so only the chunk's tie
  // to its position can reveal it.
  const Bytes plain = pattern_bytes(2 * kSmall);  // two full chunks of equal length
  write_bytes(dir_ / "in.bin", plain);
  ASSERT_TRUE(encrypt(dir_ / "in.bin", dir_ / "good.kze"));
  const Bytes good = read_bytes(dir_ / "good.kze");
  const std::size_t payload_at = good.size() - testing::split_encrypted(dir_ / "good.kze").payload.size();

  struct Case {
    std::string name;
    Bytes bytes;
    std::string error_prefix;
  };
  std::vector<Case> cases;
  // Cuts in the header: nothing at all, one byte short of the 12-byte prefix, and one byte short
  // of the whole header. The first two fail on the prefix, the third on the body.
  for (std::size_t len : {std::size_t{0}, std::size_t{11}, payload_at - 1})
    cases.push_back({"cut at " + std::to_string(len), Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)),
                     len < 12 ? "failed to read file header prefix: " : "failed to read file header body: "});
  // Cuts in the payload: inside the first chunk, exactly between the two chunks, and one byte
  // before the end. At the middle cut the first chunk is complete and opens, so only the size in
  // the header shows that another one is due.
  for (std::size_t len : {payload_at + 10, payload_at + kSmall + 16, good.size() - 1})
    cases.push_back({"cut at " + std::to_string(len), Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)),
                     "failed to read encrypted chunk: "});
  Bytes swapped = good;
  // Exchanges the two sealed chunks, tags included, 262160 bytes each.
  std::swap_ranges(swapped.begin() + static_cast<std::ptrdiff_t>(payload_at),
                   swapped.begin() + static_cast<std::ptrdiff_t>(payload_at + kSmall + 16),
                   swapped.begin() + static_cast<std::ptrdiff_t>(payload_at + kSmall + 16));
  cases.push_back({"swapped chunks", swapped, "decryption failed"});
  Bytes extended = good;
  extended.push_back(0);
  cases.push_back({"trailing byte", extended, "encrypted file contains unexpected trailing bytes"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir_ / "bad.kze", c.bytes);
    // An output left by an earlier case would make decrypt stop at "already exists" and hide the
    // error under test.
    fs::remove(dir_ / "bad.out");
    auto dec = decrypt(dir_ / "bad.kze", dir_ / "bad.out");
    ASSERT_FALSE(dec);
    EXPECT_EQ(dec.error().rfind(c.error_prefix, 0), 0u) << dec.error();
    EXPECT_FALSE(fs::exists(dir_ / "bad.out"));
    // No retry can finish a damaged file (the trailing-bytes case even decrypted every chunk):
    // the readable start it reached does not stay on disk, nor its checkpoint.
    EXPECT_FALSE(fs::exists(dir_ / "bad.out.partial"));
    EXPECT_FALSE(fs::exists(dir_ / "bad.out.partial.checkpoint.json"));
  }
}

// Caps this process's address space at what it uses now plus `headroom` bytes, so that an
// allocation of gigabytes fails at once instead of succeeding on a roomy machine.
void cap_address_space(uint64_t headroom) {
  // Linux reports the current address space in the VmSize line, in KiB. Skipping 7 characters
  // passes the label, and strtoull passes the blanks. For 200000 KiB and 1 GiB of headroom the
  // limit is 204800000 + 1073741824 = 1278541824 bytes.
  std::ifstream status("/proc/self/status");
  uint64_t used_kib = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) used_kib = std::strtoull(line.c_str() + 7, nullptr, 10);
  // Soft and hard limit are both lowered, and an unprivileged process cannot raise the hard one
  // again. Call this only in a process that is about to end.
  const rlimit limit{used_kib * 1024 + headroom, used_kib * 1024 + headroom};
  setrlimit(RLIMIT_AS, &limit);
}

using HostileHeaderDeathTest = EncryptDecryptTest;

// The chunk size and plaintext size of a header are not authenticated until a chunk opens. A
// small file whose header claims 4 GiB chunks must fail as a short file, without first reserving
// buffers of the claimed size (which exhausts memory, or throws out of the library).
TEST_F(HostileHeaderDeathTest, HugeChunkSizeFailsWithoutHugeBuffers) {
  // In this style the child starts the test binary again and runs this test from the top, so the
  // files prepared below are made a second time in the child's own folder.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  write_bytes(dir_ / "in.bin", pattern_bytes(1000));
  ASSERT_TRUE(encrypt(dir_ / "in.bin", dir_ / "good.kze"));
  auto split = testing::split_encrypted(dir_ / "good.kze");
  // 0xFFFFFFF0 is 16 below 2^32, so adding the tag length gives exactly 2^32, which wraps to 0 in
  // 32 bits. With 2^40 bytes of claimed plaintext that makes 256 full chunks and a last one of
  // 4096 bytes.
  split.header.cipher.chunk_size = 0xFFFFFFF0u;
  split.header.plaintext_size = uint64_t{1} << 40;
  testing::join_encrypted(dir_ / "huge.kze", split.header, split.payload);

  // The exit code names the step that went wrong: 1 for decrypt, 2 for opening the reader, 3 for a
  // range read, 4 for bytes left in the buffer. Running out of memory ends the child in some other
  // way than code 0, so it fails too.
  EXPECT_EXIT(
      {
        // The statement runs in a process of its own (the test binary started again), whose
        // fixture made a folder of its own: it is removed here, since the process ends without
        // the fixture's clean-up.
        const auto leave = [this](int code) {
          // The error_code overload does not throw on a file system error, so a failed clean-up
          // cannot replace the exit code.
          std::error_code ec;
          std::filesystem::remove_all(dir_.path(), ec);
          std::exit(code);
        };
        cap_address_space(uint64_t{1} << 30);
        const std::string short_file = "failed to read encrypted chunk: unexpected end of file";
        auto dec = decrypt(dir_ / "huge.kze", dir_ / "huge.out");
        if (dec || dec.error() != short_file) leave(1);
        auto reader = open_encrypted_media("vault-a", key_, dir_ / "huge.kze");
        if (!reader) leave(2);
        Bytes out;
        for (uint64_t offset : {uint64_t{0}, (uint64_t{1} << 40) - 1}) {
          // The reader opens although the payload is short; the lack shows only on reading. The
          // offsets hit the first chunk and the very last claimed byte, where 100 bytes also reach
          // past the end.
          auto range = decrypt_range_to_buffer(*reader, offset, 100, out);
          if (range || range.error() != short_file) leave(3);
        }
        leave(out.empty() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// Builds the file by hand: a single encrypt_chunk call seals the whole plaintext under the nonce
// stored in the header, so there is no chunk counter in play.
TEST_F(EncryptDecryptTest, SingleShotFilesAreRead) {
  const Bytes plain = pattern_bytes(3000);
  const auto file_key = test_key(0x33);
  const Bytes nonce = *random_nonce();
  FileHeader h;
  h.version = 1;
  h.vault_id = "vault-a";
  h.file_id = "legacy";
  h.cipher = {"AES-256-GCM", 0, "single-shot", "", base64_encode(nonce), 1};
  // The file key is wrapped with the fixture's vault key, which is why the plain decrypt wrapper
  // can open this file.
  h.slots.push_back({"vault", "vk-active", "AES-256-GCM", *wrap_file_key(key_, file_key)});
  h.plaintext_size = plain.size();
  testing::join_encrypted(dir_ / "old.kze", h, *encrypt_chunk(plain, file_key, nonce, {}));
  auto dec = decrypt(dir_ / "old.kze", dir_ / "old.out");
  ASSERT_TRUE(dec) << dec.error();
  EXPECT_EQ(read_bytes(dir_ / "old.out"), plain);

  // A payload nonce of the wrong length fails and leaves no temporary file.
  h.cipher.payload_nonce_base64 = base64_encode(Bytes(11, 0));
  // The payload is sealed with the good nonce as before, so the 11-byte nonce in the header is the
  // only thing wrong; AES-GCM files here use 12 bytes.
  testing::join_encrypted(dir_ / "bad.kze", h, *encrypt_chunk(plain, file_key, nonce, {}));
  dec = decrypt(dir_ / "bad.kze", dir_ / "bad.out");
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error(), "failed to write decrypted file: failed to construct nonce");
  EXPECT_FALSE(fs::exists(dir_ / "bad.out"));
  // The temporary name is not known to the test, so the whole folder is searched by extension.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST_F(EncryptDecryptTest, NoKeyMaterialReachesTheLog) {
  const auto saved = obs::max_level();
  // Trace lets the most detailed messages through, so the search below covers them too. The old
  // level is put back once the logged calls are done.
  obs::set_max_level(obs::Level::Trace);
  kz::testing::LogCapture logs;
  write_bytes(dir_ / "in.mov", pattern_bytes(kSmall + 1));
  auto enc = encrypt(dir_ / "in.mov", dir_ / "out.kze");
  ASSERT_TRUE(enc);
  ASSERT_TRUE(decrypt(dir_ / "out.kze", dir_ / "back.mov"));
  // Failure paths log as well, so a wrong key is part of the run.
  ASSERT_FALSE(decrypt(dir_ / "out.kze", dir_ / "other.mov", test_key(1)));
  SessionStore store;
  ASSERT_TRUE(store.open_session("vault-a", 1, 1800, key_));
  obs::set_max_level(saved);

  auto src = FileSource::open(dir_ / "out.kze");
  // The encrypt response does not carry the file key, so it is recovered from the finished file to
  // be searched for.
  const auto opened = *open_file_for_vault(*src, "vault-a", key_);
  const std::string secrets[] = {util::hex_encode(key_.span()), base64_encode(key_.span()),
                                 util::hex_encode(opened.file_key.span()), base64_encode(opened.file_key.span())};
  // These two lines prove that the capture worked; with no records at all, the search for secrets
  // would pass without testing anything.
  EXPECT_TRUE(logs.contains("[e2e] file encrypted (file_id=" + enc->file_id + ", plaintext=262145 bytes, encrypted=" +
                            std::to_string(enc->encrypted_size) + " bytes)"));
  EXPECT_TRUE(logs.contains("[e2e] session opened (vault_id=vault-a, ttl=1800s)"));
  // Looks for the first 16 characters only, so a shortened key is caught too: that is 8 key bytes
  // in hex or 12 in base64.
  for (const auto& record : logs.records())
    for (const std::string& secret : secrets)
      EXPECT_EQ(record.message.find(secret.substr(0, 16)), std::string::npos) << record.message;
}

TEST_F(EncryptDecryptTest, JsonForms) {
  // ordered_json keeps insertion order, so the strings below fix the order of the fields as well
  // as their names.
  nlohmann::ordered_json j;
  to_json(j, EncryptFileResponse{"/o", "v", "f", 1, 2});
  EXPECT_EQ(j.dump(), R"({"output_path":"/o","vault_id":"v","file_id":"f","plaintext_size":1,"encrypted_size":2})");
  // The same object is filled again, so this also shows that encrypted_size from the first
  // response does not linger.
  to_json(j, DecryptFileResponse{"/o", "v", "f", 1});
  EXPECT_EQ(j.dump(), R"({"output_path":"/o","vault_id":"v","file_id":"f","plaintext_size":1})");
  // Unknown fields are ignored and output_path may be absent, but input_path may not, as the
  // decrypt request below shows.
  auto req = encrypt_request_from_json(nlohmann::json::parse(R"({"session_id":"s","input_path":"/i","extra":1})"));
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->output_path);
  EXPECT_FALSE(decrypt_request_from_json(nlohmann::json::parse(R"({"session_id":"s"})")));
}

}  // namespace
}  // namespace kz::e2e_core
