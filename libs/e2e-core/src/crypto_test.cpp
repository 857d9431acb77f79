/*
 * Checks the crypto functions against published answers, against the openssl command-line tool and
 * against one another. Round trips seal with encrypt_chunk or a wrap function and open through the
 * matching call, ChunkOpener or WideGcmOpener; most then damage an input and expect refusal. Error
 * texts are compared literally, so rewording one in the implementation breaks a test here. The
 * wide opener's splits and damaged positions come from a seeded generator while its nonces are
 * random, so those choices repeat between runs but the ciphertexts don't.
 */
#include "e2e-core/crypto.hpp"

#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "e2e-core/base64.hpp"
#include "gcm_wide.hpp"
#include "test_support.hpp"
#include "util-common/id.hpp"

namespace kz::e2e_core {
namespace {

using testing::test_key;
using util::hex_encode;

class CryptoTest : public ::testing::Test {
 protected:
  // Runs before each TEST_F body. metadata_aad takes its label from core_config(), so the
  // configuration has to be installed by then.
  void SetUp() override { testing::install_app_config(); }
};

TEST_F(CryptoTest, AesGcmMatchesKnownAnswers) {
  const Bytes key(32, 0), nonce(12, 0);
  // AES-256-GCM with an all-zero key and nonce (NIST GCM test cases 13 and 14).
  auto empty = encrypt_chunk({}, key, nonce, {});
  ASSERT_TRUE(empty);
  // With no plaintext the output is the tag alone, 16 bytes or 32 hex digits.
  EXPECT_EQ(hex_encode(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
  auto block = encrypt_chunk(Bytes(16, 0), key, nonce, {});
  ASSERT_TRUE(block);
  // The first 32 digits are the encrypted block and the last 32 its tag.
  EXPECT_EQ(hex_encode(*block), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  auto opened = decrypt_chunk(*block, key, nonce, {});
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, Bytes(16, 0));
}

TEST_F(CryptoTest, SealOpenRoundTripWithAad) {
  const auto key = test_key(7);
  const Bytes nonce = *random_nonce();
  const Bytes data = testing::pattern_bytes(1000);
  const std::string aad = "a|b|c";
  auto sealed = encrypt_chunk(data, key, nonce, as_bytes(aad));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), data.size() + kTagLen);
  EXPECT_EQ(*decrypt_chunk(*sealed, key, nonce, as_bytes(aad)), data);
  // Wrong AAD, missing AAD, wrong key, flipped bit: all "decryption failed".
  EXPECT_EQ(decrypt_chunk(*sealed, key, nonce, as_bytes("a|b|d")).error(), "decryption failed");
  // The associated data isn't carried in the sealed buffer, so leaving it out is refused just like
  // a wrong one.
  EXPECT_EQ(decrypt_chunk(*sealed, key, nonce, {}).error(), "decryption failed");
  EXPECT_EQ(decrypt_chunk(*sealed, test_key(8), nonce, as_bytes(aad)).error(), "decryption failed");
  // Indexes 0, 999, 1000 and 1015: the first and last byte of the ciphertext and of the tag, which
  // covers both sides of the boundary between them.
  for (std::size_t i : {std::size_t{0}, data.size() - 1, data.size(), sealed->size() - 1}) {
    Bytes bad = *sealed;
    bad[i] ^= 0x01;
    EXPECT_EQ(decrypt_chunk(bad, key, nonce, as_bytes(aad)).error(), "decryption failed") << i;
  }
}

// One opener, one key schedule, many chunks: each opens in place to what decrypt_chunk gives, whole
// or piece by piece, and a chunk that fails (wiped, "decryption failed") leaves the opener good
// for the next; with either engine.
TEST_F(CryptoTest, ChunkOpenerOpensManyChunksInPlace) {
  const auto key = test_key(7);
  const Bytes base = *random_nonce();
  // Where the wide engine isn't available, Fastest falls back to OpenSSL and both rounds run the
  // same code.
  for (auto engine : {ChunkOpener::Engine::Fastest, ChunkOpener::Engine::OpenSsl}) {
    SCOPED_TRACE(engine == ChunkOpener::Engine::Fastest ? "fastest" : "openssl");
    auto opener = ChunkOpener::create(key, engine);
    ASSERT_TRUE(opener);
    for (uint32_t index = 0; index < 6; ++index) {
      const auto nonce = *chunk_nonce(base, index);
      // Lengths run 1000, 1977, 2954 and so on to 5885. None is a multiple of 16, so each chunk
      // ends in a partial block.
      const Bytes data = testing::pattern_bytes(1000 + index * 977, index);
      const std::string aad = "v|f|" + std::to_string(index);
      Bytes sealed = *encrypt_chunk(data, key, nonce, as_bytes(aad));
      // The fourth chunk is opened damaged first. The intact copy then goes through the same
      // opener below, which shows that the failure left nothing behind.
      if (index == 3) {
        Bytes bad = sealed;
        bad[10] ^= 0x01;
        auto r = opener->open(bad, nonce, as_bytes(aad), std::span(bad).first(data.size()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "decryption failed");
        // The check stops at data.size() because out covered just the ciphertext part; the tag
        // behind it isn't wiped.
        EXPECT_TRUE(std::all_of(bad.begin(), bad.begin() + static_cast<std::ptrdiff_t>(data.size()),
                                [](uint8_t b) { return b == 0; }));
      }
      // Piece by piece, in uneven parts, into a buffer of its own.
      Bytes pieces(data.size());
      const auto text = std::span<const uint8_t>(sealed).first(data.size());
      ASSERT_TRUE(opener->begin(nonce, as_bytes(aad)));
      for (size_t done = 0, part; done < data.size(); done += part) {
        // The remainder is 0 to 699, so parts are 1 to 700 bytes, and the min cuts the last one to
        // fit. For index 0 they begin 1, 8, 64, 512, crossing block edges at odd places. The added
        // 1 keeps the loop moving.
        part = std::min<size_t>(data.size() - done, 1 + (done * 7 + index * 131) % 700);
        ASSERT_TRUE(opener->update(text.subspan(done, part), std::span(pieces).subspan(done, part)));
      }
      ASSERT_TRUE(opener->finish(std::span<const uint8_t>(sealed).subspan(data.size()))) << index;
      EXPECT_EQ(pieces, data) << index;

      // Comes after the piecewise pass because it overwrites the ciphertext in sealed. The tag
      // stays behind the plaintext, so the comparison covers the data's length and no more.
      ASSERT_TRUE(opener->open(sealed, nonce, as_bytes(aad), std::span(sealed).first(data.size()))) << index;
      EXPECT_TRUE(std::equal(data.begin(), data.end(), sealed.begin())) << index;
    }
    Bytes out(4);
    // 20 sealed bytes fit a 4-byte output, which leaves the 11-byte nonce as the sole thing wrong.
    // In the next call 10 bytes can't even hold a tag.
    EXPECT_EQ(opener->open(Bytes(20, 0), Bytes(11, 0), {}, out).error(), "failed to construct nonce");
    EXPECT_EQ(opener->open(Bytes(10, 0), base, {}, out).error(), "decryption failed");
    EXPECT_EQ(opener->begin(Bytes(11, 0), {}).error(), "failed to construct nonce");
    // Needs no begin: a 15-byte tag is refused before either engine is touched.
    EXPECT_EQ(opener->finish(Bytes(15, 0)).error(), "decryption failed");
  }
  EXPECT_EQ(ChunkOpener::create(Bytes(31, 1)).error(), "invalid AES-256-GCM key length");
}

// The wide opener against OpenSSL's sealing: every length around the block and sixteen-block
// edges, associated data of any length, the ciphertext fed whole, byte by byte or in uneven
// parts, opened in place or apart; any changed byte of ciphertext, tag or associated data, or
// another nonce, is refused.
TEST_F(CryptoTest, WideOpenerAnswersAsOpenSslSeals) {
  // Without this the assertion on the opener below would fail on processors that lack the
  // instructions.
  if (!WideGcmOpener::available()) GTEST_SKIP() << "no 512-bit AES and carry-less multiply here";
  const auto key = test_key(11);
  auto opener = WideGcmOpener::create(key.span().first<32>());
  ASSERT_TRUE(opener);
  std::mt19937 rng(5);
  // Sixteen blocks are 256 bytes, so 255, 256 and 257 sit around that edge and 271 leaves 15 bytes
  // after it. The long ones run many groups of sixteen blocks and still end in a partial block.
  const size_t lengths[] = {0, 1, 15, 16, 17, 31, 255, 256, 257, 271, 511, 512, 4095, 4096 + 7, 65536 + 13, 300'001};
  // None, one byte, a full block, two blocks and a byte, and three blocks and 13 bytes.
  const size_t aad_lengths[] = {0, 1, 16, 33, 61};
  int cases = 0;
  for (size_t length : lengths) {
    for (size_t aad_length : aad_lengths) {
      const Bytes plain = testing::pattern_bytes(length, static_cast<uint8_t>(length + aad_length));
      const Bytes aad = testing::pattern_bytes(aad_length, 3);
      const Bytes nonce = *random_nonce();
      const Bytes sealed = *encrypt_chunk(plain, key, nonce, aad);
      const auto nonce12 = std::span<const uint8_t>(nonce).first<12>();
      const auto text = std::span<const uint8_t>(sealed).first(length);
      const auto tag = std::span<const uint8_t>(sealed).subspan(length).first<16>();
      // Parts: whole, 1 byte then the rest, 7 bytes at a time, random sizes.
      for (int way = 0; way < 4; ++way, ++cases) {
        // The filler makes bytes that the opener didn't write stand out from plaintext.
        Bytes out(length, 0xEE);
        Bytes in_place(text.begin(), text.end());
        // Ways 0 and 2 write to a separate buffer, ways 1 and 3 over the ciphertext.
        const bool apart = way % 2 == 0;
        opener->begin(nonce12, aad);
        // A length of 0 makes no update at all, so begin followed directly by finish is covered
        // too.
        for (size_t done = 0; done < length;) {
          // 7 shares no factor with 16, so in a long text those parts start at every offset within
          // a block. Way 1 leaves the long rest one byte off the block edge, and the random parts
          // are 1 to 600 bytes.
          size_t part = way == 0 ? length : way == 1 ? (done == 0 ? 1 : length - done) : way == 2 ? 7 : 1 + rng() % 600;
          part = std::min(part, length - done);
          if (apart) {
            opener->update(text.subspan(done, part), std::span(out).subspan(done, part));
          } else {
            opener->update(std::span(in_place).subspan(done, part), std::span(in_place).subspan(done, part));
          }
          done += part;
        }
        ASSERT_TRUE(opener->finish(tag)) << length << "/" << aad_length << "/" << way;
        EXPECT_TRUE((apart ? out : in_place) == plain) << length << "/" << aad_length << "/" << way;
      }
      // Answers true when finish rejects the tag. It runs on the same opener as the good cases, so
      // those that follow also show that a refusal doesn't disturb the next chunk.
      auto refused = [&](Bytes t, Bytes a, Bytes n) {
        Bytes out(length);
        opener->begin(std::span<const uint8_t>(n).first<12>(), a);
        opener->update(std::span(t).first(length), out);
        return !opener->finish(std::span<const uint8_t>(t).subspan(length).first<16>());
      };
      // With no ciphertext there is no byte to change, and a remainder by zero would be undefined.
      // The associated data below has the same guard.
      if (length > 0) {
        Bytes bad = sealed;
        bad[rng() % length] ^= 0x04;
        EXPECT_TRUE(refused(bad, aad, nonce)) << length << "/" << aad_length;
      }
      Bytes bad_tag = sealed;
      // An offset of 0 to 15 past the ciphertext lands inside the tag.
      bad_tag[length + rng() % 16] ^= 0x80;
      EXPECT_TRUE(refused(bad_tag, aad, nonce)) << length << "/" << aad_length;
      if (aad_length > 0) {
        Bytes bad_aad = aad;
        bad_aad[rng() % aad_length] ^= 0x01;
        EXPECT_TRUE(refused(sealed, bad_aad, nonce)) << length << "/" << aad_length;
      }
      Bytes other_nonce = nonce;
      // Flips the lowest bit of what chunk_nonce uses as the index, so this resembles opening
      // chunk 4 in the place of chunk 5.
      other_nonce[11] ^= 0x01;
      EXPECT_TRUE(refused(sealed, aad, other_nonce)) << length << "/" << aad_length;
    }
  }
  // Four ways, 16 lengths and 5 associated-data lengths make 320 cases. A change to either table
  // has to be matched here.
  EXPECT_EQ(cases, 4 * 16 * 5);
}

TEST_F(CryptoTest, ErrorTextsForBadLengths) {
  const auto key = test_key(1);
  const Bytes nonce(12, 0);
  EXPECT_EQ(encrypt_chunk(Bytes{1}, key, Bytes(11, 0), {}).error(), "failed to construct nonce");
  EXPECT_EQ(encrypt_chunk(Bytes{1}, Bytes(31, 0), nonce, {}).error(), "invalid AES-256-GCM key length");
  // 20 bytes can hold a tag, so the 13-byte nonce is what gets reported.
  EXPECT_EQ(decrypt_chunk(Bytes(20, 0), key, Bytes(13, 0), {}).error(), "failed to construct nonce");
  // The key length is reported before a short buffer.
  EXPECT_EQ(decrypt_chunk(Bytes(3, 0), Bytes(16, 0), nonce, {}).error(), "invalid AES-256-GCM key length");
  // 15 bytes is one short of a tag, the longest input refused for its length alone.
  EXPECT_EQ(decrypt_chunk(Bytes(15, 0), key, nonce, {}).error(), "decryption failed");
}

TEST_F(CryptoTest, ChunkNonceOverwritesTheLastFourBytesBigEndian) {
  Bytes base(12);
  // The base runs from a0 to ab, so a byte of it left in the last four places would show in the
  // expected text.
  for (int i = 0; i < 12; ++i) base[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(hex_encode(*chunk_nonce(base, 0)), "a0a1a2a3a4a5a6a7" "00000000");
  EXPECT_EQ(hex_encode(*chunk_nonce(base, 1)), "a0a1a2a3a4a5a6a7" "00000001");
  EXPECT_EQ(hex_encode(*chunk_nonce(base, 0x01020304)), "a0a1a2a3a4a5a6a7" "01020304");
  // The highest index fills its four bytes and doesn't carry into the prefix.
  EXPECT_EQ(hex_encode(*chunk_nonce(base, 0xFFFFFFFF)), "a0a1a2a3a4a5a6a7" "ffffffff");
  EXPECT_EQ(chunk_nonce(Bytes(11), 0).error(), "invalid chunk nonce base length");
}

TEST_F(CryptoTest, MetadataAadAndModeParsing) {
  // The label comes from the configuration that SetUp installs, so the two have to change
  // together.
  EXPECT_EQ(metadata_aad("v", "f"), "ipqm-iqao-htqjwsdz-t4|v|f");
  EXPECT_EQ(parse_aad_mode("none"), AadMode::None);
  EXPECT_EQ(parse_aad_mode(""), AadMode::None);
  EXPECT_EQ(parse_aad_mode("header-bound-v1"), AadMode::HeaderBound);
  // A near miss of a known mode must not pass as None or as HeaderBound.
  EXPECT_EQ(parse_aad_mode("header-bound-v2"), AadMode::Unknown);
  EXPECT_EQ(parse_nonce_strategy("chunk-counter"), NonceStrategy::ChunkCounter);
  EXPECT_EQ(parse_nonce_strategy("single-shot"), NonceStrategy::SingleShot);
  EXPECT_EQ(parse_nonce_strategy("random"), NonceStrategy::Unknown);
}

TEST_F(CryptoTest, FileKeyWrapping) {
  const auto vault_key = test_key(3);
  const auto file_key = test_key(9);
  auto wrapped = wrap_file_key(vault_key, file_key);
  ASSERT_TRUE(wrapped);
  // 60 is divisible by 3, so base64 gives 60 / 3 * 4 = 80 characters without padding.
  EXPECT_EQ(wrapped->size(), 80u);  // 12 + 32 + 16 bytes
  auto unwrapped = unwrap_file_key(*wrapped, vault_key);
  ASSERT_TRUE(unwrapped);
  EXPECT_TRUE(std::equal(unwrapped->span().begin(), unwrapped->span().end(), file_key.span().begin()));
  EXPECT_EQ(unwrap_file_key(*wrapped, test_key(4)).error(), "decryption failed");
  // 12 bytes are a nonce with nothing after it.
  EXPECT_EQ(unwrap_file_key(base64_encode(Bytes(12, 1)), vault_key).error(), "wrapped key material is too short");
  // After the nonce 1, 8 and 15 bytes remain. They get past the "too short" test but are less than
  // a tag, so the error is the one for decryption.
  for (std::size_t n : {13, 20, 27})
    EXPECT_EQ(unwrap_file_key(base64_encode(Bytes(n, 1)), vault_key).error(), "decryption failed") << n;
  // Searching backwards from position 0 makes this a prefix test; the rest of the text comes from
  // base64_decode and isn't fixed here.
  EXPECT_EQ(unwrap_file_key("not base64!", vault_key).error().rfind("failed to decode wrapped key material: ", 0), 0u);
}

TEST_F(CryptoTest, VaultKeyWrapping) {
  const auto wrapping = test_key(5);
  const Bytes secret = testing::pattern_bytes(300);  // any length: bundles wrap whole documents
  auto wrapped = wrap_vault_key(secret, wrapping);
  ASSERT_TRUE(wrapped);
  auto opened = unwrap_vault_key(*wrapped, wrapping);
  ASSERT_TRUE(opened);
  // Passing both ends also makes a difference in length fail.
  EXPECT_TRUE(std::equal(opened->span().begin(), opened->span().end(), secret.begin(), secret.end()));
  EXPECT_EQ(unwrap_vault_key(*wrapped, test_key(6)).error(), "failed to unwrap vault key");
  EXPECT_EQ(unwrap_vault_key(base64_encode(Bytes(12, 0)), wrapping).error(), "wrapped key payload is too short");
  // Leaves 15 bytes after the nonce, one less than a tag, and gives the same text as a wrong key.
  EXPECT_EQ(unwrap_vault_key(base64_encode(Bytes(27, 0)), wrapping).error(), "failed to unwrap vault key");
  EXPECT_EQ(unwrap_vault_key("Zg", wrapping).error(), "failed to decode wrapped key: invalid length");
  EXPECT_EQ(wrap_vault_key(secret, Bytes(16, 0)).error(), "failed to create wrapping key");
  // The payload is intact here, so the length of the wrapping key is what gets reported.
  EXPECT_EQ(unwrap_vault_key(*wrapped, Bytes(16, 0)).error(), "failed to create wrapping key");
}

TEST_F(CryptoTest, Pbkdf2MatchesPublishedVectorsForShortPasswords) {
  // Under 64 bytes the trailing NUL only extends HMAC's zero padding, so the published
  // PBKDF2-HMAC-SHA256 vectors of the bare password still hold.
  struct Case {
    uint32_t iterations;
    const char* hex;
  } cases[] = {
      {1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
  };
  for (const Case& c : cases) {
    auto key = derive_key_pbkdf2("password", as_bytes("salt"), c.iterations);
    ASSERT_TRUE(key);
    EXPECT_EQ(hex_encode(key->span()), c.hex) << c.iterations;
  }
  EXPECT_EQ(derive_key_pbkdf2("password", as_bytes("salt"), 0).error(), "iterations must be greater than zero");
}

// Runs the openssl command-line tool (an independent peer) and answers its hex output.
std::string openssl_pbkdf2(const std::string& hexpass, const std::string& hexsalt, int iterations) {
  // Hex options let the password contain a NUL, which a command-line argument can't. Error output
  // is dropped, so a missing tool yields an empty string here.
  const std::string out = fs_support::testing::run_command(
      "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexpass:" + hexpass + " -kdfopt hexsalt:" + hexsalt +
      " -kdfopt iter:" + std::to_string(iterations) + " PBKDF2 2>/dev/null");
  std::string hex;
  // The tool separates the bytes with colons and ends with a newline. Keeping the hex digits in
  // lower case gives the form that hex_encode is compared in.
  for (char ch : out)
    if (std::isxdigit(static_cast<unsigned char>(ch))) hex.push_back(static_cast<char>(std::tolower(ch)));
  return hex;
}

TEST_F(CryptoTest, Pbkdf2IsOverThePasswordFollowedByNul) {
  // 70 bytes: longer than the HMAC block, so the NUL changes the key.
  const std::string password(70, 'p');
  const Bytes salt = testing::pattern_bytes(32);
  auto key = derive_key_pbkdf2(password, salt, 3);
  ASSERT_TRUE(key);
  // The added 00 makes 71 bytes. HMAC first hashes a key longer than 64 bytes, so with and without
  // the NUL the results are unrelated.
  const std::string with_nul = openssl_pbkdf2(hex_encode(password) + "00", hex_encode(salt), 3);
  const std::string without_nul = openssl_pbkdf2(hex_encode(password), hex_encode(salt), 3);
  // 32 bytes are 64 digits. This has to come before the comparisons: against an empty answer the
  // inequality below would hold and prove nothing.
  ASSERT_EQ(with_nul.size(), 64u) << "openssl kdf did not answer";
  EXPECT_EQ(hex_encode(key->span()), with_nul);
  EXPECT_NE(hex_encode(key->span()), without_nul);
  // A non-ASCII password is taken as its UTF-8 bytes.
  const std::string utf8 = "pässwörd-密码";
  EXPECT_EQ(hex_encode(derive_key_pbkdf2(utf8, salt, 2)->span()), openssl_pbkdf2(hex_encode(utf8) + "00", hex_encode(salt), 2));
}

TEST_F(CryptoTest, HashesMatchKnownAnswers) {
  EXPECT_EQ(hex_encode(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex_encode(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Takes two digits at a time; a leftover odd digit is ignored, so "0a0b0" gives 0a 0b.
Bytes unhex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST_F(CryptoTest, HkdfMatchesRfc5869) {
  // Test cases 1 and 3 of RFC 5869.
  auto okm = hkdf_sha256(Bytes(22, 0x0b), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex_encode(okm->span()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Empty salt and info take the path in which hkdf_sha256 replaces their pointers.
  okm = hkdf_sha256(Bytes(22, 0x0b), {}, {}, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex_encode(okm->span()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  EXPECT_FALSE(hkdf_sha256(Bytes(32, 1), {}, {}, 0));
}

TEST_F(CryptoTest, RandomBytesDiffer) {
  auto a = secure_random_bytes(32), b = secure_random_bytes(32);
  ASSERT_TRUE(a && b);
  // Two 32-byte draws agree by chance once in 2^256, so equality would mean the buffers weren't
  // filled with random data.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(random_nonce()->size(), 12u);
  EXPECT_EQ(random_key_32()->size(), 32u);
  // A count of zero is a success with an empty result, not an error.
  EXPECT_TRUE(secure_random_bytes(0)->empty());
}

TEST(SecretBytesTest, CopiesAreDeepAndMovesEmptyTheSource) {
  SecretBytes a(Bytes{1, 2, 3});
  SecretBytes b = a;
  // Writing through the copy and then reading the original shows that they don't share storage.
  b.mutable_span()[0] = 9;
  EXPECT_EQ(a.span()[0], 1);
  SecretBytes c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT: moved-from state is specified
  EXPECT_EQ(c.size(), 3u);
  c.truncate(1);
  EXPECT_EQ(c.size(), 1u);
  c.clear();
  EXPECT_TRUE(c.empty());
}

}  // namespace
}  // namespace kz::e2e_core
