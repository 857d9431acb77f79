/*
 * Pins down the on-disk keyring format and the calls that create, read, change and upgrade such a
 * file. Older files are built byte by byte by legacy_keyring_bytes instead of by the library's
 * encoder, so an error shared by encoding and parsing cannot hide itself. The format tests work on
 * byte vectors in memory, while the later ones go through a file supplied by the temp-directory
 * fixture. Throughout, anything written comes out as version 5, and fields an older version lacks
 * are filled in on reading.
 */
#include "e2e-vault-multi/keyring.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "e2e-vault-multi/config.hpp"
#include "test_support.hpp"

namespace kz::e2e_vault {
namespace {

using test::TempDirTest;

// Stores the low byte first, whatever the host's byte order. The caller must have sized the
// buffer, since neither this nor put_u32 grows it.
void put_u16(Bytes& b, std::size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(Bytes& b, std::size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
// The top byte is widened to unsigned before its shift, because a byte of 0x80 or more moved up by
// 24 would not fit in an int.
uint32_t get_u32(const Bytes& b, std::size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

// A keyring file of an older version written straight from the published layout: slot i is
// filled with the byte 0x10 + i, identity i with 0xA0 + i.
Bytes legacy_keyring_bytes(uint32_t version, uint16_t bitmap, uint32_t suite_id, uint32_t generation) {
  // The header grew from 16 to 64 bytes in version 4. With 16 slots of 572 bytes (9152) and, from
  // version 3, 16 identities of 16 bytes (256), this gives 9168, 9424 and 9472 bytes.
  const std::size_t header = version >= 4 ? 64 : 16;
  std::size_t size = header + 16 * 572;
  if (version >= 3) size += 16 * 16;
  Bytes b(size, 0);
  std::copy_n("KZKR", 4, b.begin());
  put_u32(b, 4, version);
  put_u16(b, 8, 16);
  put_u16(b, 10, bitmap);
  put_u32(b, 12, suite_id);
  // Before version 4, offset 16 is already the first byte of slot 0, so the generation is dropped
  // for those versions.
  if (version >= 4) put_u32(b, 16, generation);
  for (std::size_t i = 0; i < 16; ++i) {
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(header + i * 572), 572, static_cast<uint8_t>(0x10 + i));
    if (version >= 3) {
      // Identities sit together after the last slot, not beside the slot they belong to.
      std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(header + 9152 + i * 16), 16, static_cast<uint8_t>(0xA0 + i));
    }
  }
  return b;
}

// The stream is flushed and closed on return, so a test can read the file right after the call.
void write_bytes(const std::filesystem::path& p, const Bytes& b) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A file that cannot be opened gives an empty vector, which the size and content comparisons then
// report.
Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Also true for an empty vector, so expecting false demands that the field holds data as well.
bool all_zero(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

class KeyringFormatTest : public TempDirTest {};

// Unclaimed areas hold random filler, so two new keyrings must differ in each slot and identity
// even though both are empty.
TEST_F(KeyringFormatTest, NewKeyringEncodesToVersion5WithRandomFiller) {
  auto a = new_keyring(1);
  auto b = new_keyring(1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->claimed_bitmap, 0);
  EXPECT_EQ(a->recovery_generation, 0u);
  auto bytes = encode_keyring(*a);
  ASSERT_TRUE(bytes) << bytes.error();
  // 9472 bytes as in version 4, then 16 public keys of 32 bytes (512) and 256 cells of 572 bytes
  // (146432) make 156416.
  ASSERT_EQ(bytes->size(), 156416u);
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "KZKR");
  EXPECT_EQ(get_u32(*bytes, 4), 5u);
  EXPECT_EQ((*bytes)[8], 16);
  EXPECT_EQ(get_u32(*bytes, 12), 1u);
  // Bytes 20 to 63 follow the generation and stay zero up to the end of the header.
  EXPECT_TRUE(all_zero(Bytes(bytes->begin() + 20, bytes->begin() + 64)));
  // Nothing beyond the header is zero filler, and two keyrings share no area.
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_FALSE(all_zero(a->slots[i].ciphertext));
    EXPECT_FALSE(all_zero(a->slot_identities[i]));
    EXPECT_NE(a->slots[i], b->slots[i]);
    EXPECT_NE(a->slot_identities[i], b->slot_identities[i]);
    EXPECT_EQ(a->escrow_public_keys[i][31] & 0x80, 0) << "placeholder keys clear the top bit";
  }
  EXPECT_NE(a->escrow_cells, b->escrow_cells);

  auto parsed = parse_keyring(*bytes);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, *a);
}

TEST_F(KeyringFormatTest, Version5RoundTripKeepsEveryField) {
  auto k = new_keyring(1);
  ASSERT_TRUE(k);
  // Bits 0, 5, 10 and 15 are set, and the two bytes differ, so a swapped byte order would show up
  // in the checks at offsets 10 and 11.
  k->claimed_bitmap = 0x8421;
  // The largest 32-bit value shows that the generation is neither narrowed nor treated as signed.
  k->recovery_generation = 4294967295u;
  auto bytes = encode_keyring(*k);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(get_u32(*bytes, 16), 4294967295u);
  EXPECT_EQ((*bytes)[10], 0x21);
  EXPECT_EQ((*bytes)[11], 0x84);
  auto back = parse_keyring(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *k);
  // Encoding the parsed keyring again must give identical bytes, so encoding puts in no fresh
  // filler of its own.
  auto again = encode_keyring(*back);
  EXPECT_EQ(*again, *bytes);
}

TEST_F(KeyringFormatTest, OlderVersionsReadAndSaveAsVersion5) {
  struct Case {
    uint32_t version;
    std::size_t size;
  };
  for (const Case c : {Case{1, 9168}, Case{2, 9168}, Case{3, 9424}, Case{4, 9472}}) {
    SCOPED_TRACE(c.version);
    // Bitmap 0x0205 has bits 0, 2 and 9 set. Generation 7 is passed for each version but only
    // reaches the file in version 4, hence the expected 0 for the others.
    const Bytes legacy = legacy_keyring_bytes(c.version, 0x0205, 1, 7);
    ASSERT_EQ(legacy.size(), c.size);
    auto k = parse_keyring(legacy);
    ASSERT_TRUE(k) << k.error();
    EXPECT_EQ(k->claimed_bitmap, 0x0205);
    EXPECT_EQ(k->suite_id, 1u);
    EXPECT_EQ(k->recovery_generation, c.version >= 4 ? 7u : 0u);
    for (std::size_t i = 0; i < 16; ++i) {
      // The three parts add up to the slot size, 32 + 12 + 528 = 572. As each slot has its own
      // fill byte, a wrong slot boundary would mix two values and fail here.
      EXPECT_EQ(k->slots[i].salt, Bytes(32, static_cast<uint8_t>(0x10 + i)));
      EXPECT_EQ(k->slots[i].nonce, Bytes(12, static_cast<uint8_t>(0x10 + i)));
      EXPECT_EQ(k->slots[i].ciphertext, Bytes(528, static_cast<uint8_t>(0x10 + i)));
      if (c.version >= 3) {
        EXPECT_EQ(k->slot_identities[i], Bytes(16, static_cast<uint8_t>(0xA0 + i)));
      } else {
        // Versions 1 and 2 store no identities, so parsing has to supply them, and they must still
        // have the full length for the keyring to be encodable.
        EXPECT_NE(k->slot_identities[i], Bytes(16, static_cast<uint8_t>(0xA0 + i)));
        EXPECT_EQ(k->slot_identities[i].size(), 16u);
      }
      // None of these versions has an escrow area. Parsing supplies placeholders under the same
      // rule as for a new keyring, with the top bit of the last key byte clear.
      EXPECT_EQ(k->escrow_public_keys[i].size(), 32u);
      EXPECT_EQ(k->escrow_public_keys[i][31] & 0x80, 0);
    }
    EXPECT_EQ(k->escrow_cells.size(), 256u);
    EXPECT_FALSE(all_zero(k->escrow_cells[17]));

    const auto path = keyring_path();
    // Every round uses the same path. Opening for output truncates, so the 156416 bytes saved by
    // the previous round do not trail behind the shorter file.
    write_bytes(path, legacy);
    // Reports the version in the file, which stays old until the keyring is saved, although the
    // parsed keyring is already complete.
    auto version = read_keyring_version(path);
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, c.version);
    ASSERT_TRUE(save_keyring(*k, path));
    const Bytes saved = read_bytes(path);
    ASSERT_EQ(saved.size(), 156416u);
    EXPECT_EQ(get_u32(saved, 4), 5u);
    auto reread = read_keyring_file(path);
    ASSERT_TRUE(reread);
    // Equality covers the filler made up during parsing too: once saved, it is read back instead
    // of being drawn again.
    EXPECT_EQ(*reread, *k);
  }
}

// The stored zero is replaced while parsing, so the next encoding writes suite 1 at offset 12 and
// the zero does not survive a save.
TEST_F(KeyringFormatTest, SuiteZeroReadsAsDefaultSuite) {
  auto k = parse_keyring(legacy_keyring_bytes(3, 0, 0, 0));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->suite_id, 1u);
  auto bytes = encode_keyring(*k);
  EXPECT_EQ(get_u32(*bytes, 12), 1u);
}

// Each case breaks one thing, and the exact message shows which check caught it and so the order
// of the checks.
TEST_F(KeyringFormatTest, ParseRefusesMalformedFiles) {
  auto v5 = encode_keyring(*new_keyring(1));
  ASSERT_TRUE(v5);
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  };
  std::vector<Case> cases;
  // Fifteen zero bytes have a wrong magic as well, but the size has to be reported, since a
  // shorter header must not be read.
  cases.push_back({"short", Bytes(15, 0), "keyring file size 15, expected at least 16"});
  Bytes magic = *v5;
  magic[0] = 'X';
  cases.push_back({"magic", magic, "keyring magic mismatch"});
  // These are the neighbours of the accepted range 1 to 5. The buffer keeps its version 5 size, so
  // the complaint must be about the version.
  for (uint32_t v : {0u, 6u}) {
    Bytes b = *v5;
    put_u32(b, 4, v);
    cases.push_back({"version", b,
                     "keyring version " + std::to_string(v) + " is not supported by this build (max 5)"});
  }
  Bytes truncated(v5->begin(), v5->end() - 1);
  cases.push_back({"truncated", truncated, "keyring file size 156415, expected 156416 for version 5"});
  // One byte too many is refused just like one too few: the size must match the version exactly.
  Bytes v4_long = legacy_keyring_bytes(4, 0, 1, 0);
  v4_long.push_back(0);
  cases.push_back({"v4 long", v4_long, "keyring file size 9473, expected 9472 for version 4"});
  Bytes slots = *v5;
  put_u16(slots, 8, 15);
  cases.push_back({"slot count", slots, "keyring slot_count 15, expected 16"});
  for (const auto& c : cases) {
    auto r = parse_keyring(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// Encoding must refuse a keyring whose vectors have wrong lengths, because the layout has fixed
// offsets and one odd length would shift everything behind it.
TEST_F(KeyringFormatTest, EncodeChecksEveryLength) {
  auto base = new_keyring(1);
  ASSERT_TRUE(base);
  struct Case {
    std::function<void(MultiVaultKeyring&)> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](auto& k) { k.slots.pop_back(); }, "keyring has 15 slots, expected 16"},
      {[](auto& k) { k.slot_identities.push_back(Bytes(16)); }, "keyring has 17 slot uuids, expected 16"},
      {[](auto& k) { k.slots[3].nonce.push_back(0); },
       "slot byte lengths salt=32/nonce=13/ciphertext=528 mismatch expected 32/12/528"},
      {[](auto& k) { k.slot_identities[2].pop_back(); }, "slot uuid length 15 mismatch expected 16"},
      {[](auto& k) { k.escrow_cells.pop_back(); }, "keyring escrow area has 16 pubkeys / 255 cells, expected 16 / 256"},
      {[](auto& k) { k.escrow_public_keys[0].push_back(1); }, "escrow public key length 33 mismatch expected 32"},
      {[](auto& k) { k.escrow_cells[9].resize(571); }, "escrow cell length 571 mismatch expected 572"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps earlier damage from setting off the wrong message.
    MultiVaultKeyring k = *base;
    c.damage(k);
    auto r = encode_keyring(k);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(KeyringFormatTest, OpenOrCreateCreatesAnEmptyKeyringOnce) {
  const auto path = keyring_path();
  auto k = open_or_create_keyring(path);
  ASSERT_TRUE(k) << k.error();
  EXPECT_EQ(k->claimed_bitmap, 0);
  EXPECT_EQ(std::filesystem::file_size(path), 156416u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, whatever else the mode bits say about its type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = open_or_create_keyring(path);
  ASSERT_TRUE(again);
  // A second creation would bring new random filler, so equality proves that the existing file was
  // read.
  EXPECT_EQ(*again, *k);
}

// The prefix tells which step failed: opening, reading the header, or reading the whole file.
TEST_F(KeyringFormatTest, ReadErrorsNameTheStep) {
  const auto missing = path("missing.bin");
  auto r = read_keyring_file(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("read keyring: ")) << r.error();
  auto v = read_keyring_version(missing);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with("open keyring: ")) << v.error();
  write_bytes(path("short.bin"), Bytes{'K', 'Z'});
  v = read_keyring_version(path("short.bin"));
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with("read keyring header: ")) << v.error();
  // Eight bytes are enough for magic and version, so this gets past the header read and fails on
  // the magic, even though the version is a valid 5.
  write_bytes(path("other.bin"), Bytes{'A', 'B', 'C', 'D', 5, 0, 0, 0});
  v = read_keyring_version(path("other.bin"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "keyring magic mismatch");
}

TEST_F(KeyringFormatTest, ModifyKeyringSavesOnlyChangesAndKeepsFileOnError) {
  const auto path = keyring_path();
  ASSERT_TRUE(open_or_create_keyring(path));
  const Bytes before = read_bytes(path);

  // The callback changes the keyring before it fails, which shows that the change stays in memory
  // and the file keeps its bytes.
  auto failed = modify_keyring(path, MissingKeyring::Fail, [](MultiVaultKeyring& k) -> Result<bool> {
    k.claimed_bitmap = 0xFFFF;
    return std::unexpected(std::string("refused"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "refused");
  EXPECT_EQ(read_bytes(path), before);

  // Rewriting the same content would leave equal bytes, so the inode is compared to notice a file
  // that was replaced.
  struct stat st_before {};
  ::stat(path.c_str(), &st_before);
  auto unchanged = modify_keyring(path, MissingKeyring::Fail, [](MultiVaultKeyring&) -> Result<bool> { return false; });
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);
  struct stat st_after {};
  ::stat(path.c_str(), &st_after);
  EXPECT_EQ(st_before.st_ino, st_after.st_ino) << "an unchanged keyring is not rewritten";

  auto changed = modify_keyring(path, MissingKeyring::Fail, [](MultiVaultKeyring& k) -> Result<bool> {
    k.recovery_generation = 9;
    return true;
  });
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(read_keyring_file(path)->recovery_generation, 9u);

  // The callback would report a change, yet with MissingKeyring::Fail the absent file is an error.
  auto missing = modify_keyring(path.parent_path() / "none.bin", MissingKeyring::Fail,
                                [](MultiVaultKeyring&) -> Result<bool> { return true; });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("read keyring: "));
}

// A version 2 file is rewritten in place as version 5 with its bitmap and slots kept, and no
// backup with the old version in its name remains.
TEST_F(KeyringFormatTest, UpgradeKeepsNoCopyOnceTheNewFileReadsBack) {
  const auto path = keyring_path();
  write_bytes(path, legacy_keyring_bytes(2, 0x0003, 1, 0));
  auto upgraded = upgrade_keyring_file(path);
  ASSERT_TRUE(upgraded) << upgraded.error();
  EXPECT_TRUE(*upgraded);
  EXPECT_EQ(*read_keyring_version(path), 5u);
  EXPECT_EQ(std::filesystem::file_size(path), 156416u);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".v2.bak"));
  auto k = read_keyring_file(path);
  EXPECT_EQ(k->claimed_bitmap, 0x0003);
  EXPECT_EQ(k->slots[1].salt, Bytes(32, 0x11));

  // The file is at version 5 by now, so the call succeeds but returns false for nothing done.
  auto again = upgrade_keyring_file(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// No explicit upgrade is needed: saving a change is enough. Bitmap 0x0001 with 0x0002 added gives
// 0x0003, and generation 3 is carried over from the old header.
TEST_F(KeyringFormatTest, ChangingAnOlderKeyringUpgradesIt) {
  const auto path = keyring_path();
  write_bytes(path, legacy_keyring_bytes(4, 0x0001, 1, 3));
  auto changed = modify_keyring(path, MissingKeyring::Fail, [](MultiVaultKeyring& k) -> Result<bool> {
    k.claimed_bitmap |= 0x0002;
    return true;
  });
  ASSERT_TRUE(changed) << changed.error();
  auto k = read_keyring_file(path);
  EXPECT_EQ(*read_keyring_version(path), 5u);
  EXPECT_EQ(k->claimed_bitmap, 0x0003);
  EXPECT_EQ(k->recovery_generation, 3u);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".v4.bak"));
}

}  // namespace
}  // namespace kz::e2e_vault
