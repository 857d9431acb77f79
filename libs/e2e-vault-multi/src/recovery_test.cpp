/*
 * Exercises recovery packages, the restoring of vaults into keyring slots, and recovery bundles
 * made of a data file and a key file. Each fixture works in a temporary directory; tests write
 * real files, reread them, and compare exact error texts, so rewording a message breaks them.
 * Damaged inputs are made from good ones by changing one thing, so that the expected message
 * points at a single check. Where a refusal must change nothing, a copy of the whole keyring is
 * taken first and compared afterwards.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e-core/base64.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-vault-multi/recovery.hpp"
#include "e2e-vault-multi/recovery_bundle.hpp"
#include "e2e-vault-multi/slots.hpp"
#include "test_support.hpp"

namespace kz::e2e_vault {
namespace {

using test::kTestIterations;
using test::TempDirTest;

// Binary mode keeps line ends and NUL bytes as they are, which the exact comparisons below depend
// on.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary that closes at the end of the statement, so the bytes are on disk
// before the next read.
void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}
bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) { return std::ranges::equal(a, b); }

// Each call draws a new vault key and recovery secret, so two payloads with the same id still hold
// different keys. Tests that need the same key keep the payload and decode it again.
VaultPayload payload(const std::string& id) {
  VaultPayload p;
  p.vault_id = id;
  p.vault_key_base64 = e2e_core::base64_encode(*e2e_core::random_key_32());
  p.created_at_ms = 5;
  p.recovery_secret_base64 = e2e_core::base64_encode(*e2e_core::random_key_32());
  return p;
}

class RecoveryPackageTest : public TempDirTest {
 protected:
  // Draws a new vault key on each call, so a test keeps one session and compares against that.
  e2e_core::VaultSession session() {
    e2e_core::VaultSession s;
    s.id = "session";
    s.vault_id = "vault-1";
    s.vault_key = *e2e_core::random_key_32();
    return s;
  }
};

TEST_F(RecoveryPackageTest, GeneratedKeyOpensThePackage) {
  const auto s = session();
  const auto out_path = path("vault.kzrp");
  // No key and a blank key must both lead to a generated one. The second round writes to the same
  // path, so it also shows that an existing package is replaced.
  for (std::optional<std::string_view> given : {std::optional<std::string_view>{}, std::optional<std::string_view>{"   "}}) {
    auto out = write_recovery_package(s, out_path, given);
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->generated_recovery_key);
    const std::string& key = *out->generated_recovery_key;
    // Three characters of prefix plus 32 hexadecimal digits. The search for foreign characters
    // starts at index 3 to skip the prefix.
    EXPECT_EQ(key.size(), 35u);
    EXPECT_TRUE(key.starts_with("kz_"));
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 3), std::string::npos);
    EXPECT_EQ(out->package_version, 1u);
    EXPECT_EQ(out->vault_id, "vault-1");

    auto package = read_recovery_package(out_path);
    ASSERT_TRUE(package) << package.error();
    auto vault_key = open_recovery_package(*package, key);
    ASSERT_TRUE(vault_key) << vault_key.error();
    EXPECT_TRUE(same_bytes(*vault_key, s.vault_key));
    EXPECT_EQ(open_recovery_package(*package, "kz_00000000000000000000000000000000").error(),
              "recovery key is incorrect");
  }
  // Pretty-printed, keys in order, no label, no trailing newline.
  const std::string text = read_text(out_path);
  // The ordered type is needed here: plain nlohmann::json sorts its keys, which would hide the
  // order in the file.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "vault_id", "created_at_ms", "suite_id", "salt_base64",
                                            "wrapped_vault_key_base64"}));
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n"));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(e2e_core::base64_decode(j["salt_base64"].get<std::string>())->size(), 32u);
}

TEST_F(RecoveryPackageTest, AGivenKeyIsUsedExactlyAsTyped) {
  const auto s = session();
  auto out = write_recovery_package(s, path("p.json"), "  my key  ");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->generated_recovery_key);
  auto package = *read_recovery_package(path("p.json"));
  // The trimmed text derives another wrapping key, so it fails, while the text with both pairs of
  // spaces opens the package.
  EXPECT_EQ(open_recovery_package(package, "my key").error(), "recovery key is incorrect");
  EXPECT_TRUE(open_recovery_package(package, "  my key  "));

  // A damaged wrapped key reads as a wrong key.
  auto damaged = package;
  // Choosing between two letters makes sure the character really changes. The result is still
  // valid base64 of the same length, so the unwrap step is what refuses it.
  damaged.wrapped_vault_key_base64[10] = damaged.wrapped_vault_key_base64[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(open_recovery_package(damaged, "  my key  ").error(), "recovery key is incorrect");
  damaged = package;
  damaged.salt_base64 = "@";
  EXPECT_TRUE(open_recovery_package(damaged, "x").error().starts_with("invalid recovery package salt: "));
  // The salt is still broken at this point. Getting the suite error instead shows that the suite
  // is looked up first.
  damaged.suite_id = 9;
  EXPECT_EQ(open_recovery_package(damaged, "x").error(), "keyring suite_id 9 is not registered by this build");

  e2e_core::VaultSession short_key = s;
  short_key.vault_key = e2e_core::SecretBytes(16);
  // The missing file below shows that the length is checked before anything is written.
  EXPECT_EQ(write_recovery_package(short_key, path("q.json"), "k").error(), "session vault_key length 16 != 32");
  EXPECT_FALSE(std::filesystem::exists(path("q.json")));
}

TEST_F(RecoveryPackageTest, ReaderRefusesBadPackages) {
  const std::string good =
      R"({"version":1,"vault_id":"v","created_at_ms":1,"suite_id":1,"salt_base64":"AAAA","wrapped_vault_key_base64":"AAAA"})";
  // The value is parsed as JSON, so a string needs its own quotes: 0 becomes a number, while a
  // quoted run of spaces becomes a blank string.
  auto with = [&](const std::string& key, const std::string& value) {
    auto j = nlohmann::json::parse(good);
    j[key] = nlohmann::json::parse(value);
    return j.dump();
  };
  struct Case {
    std::string text, error;
  };
  // The blank strings have the right type and pass the field checks, so they reach the later "is
  // required" checks. The text with a NUL is built with an explicit length of 5; without it, the
  // string would end at the NUL and nothing would be appended.
  const std::vector<Case> cases = {
      {with("version", "0"), "unsupported recovery package version: 0"},
      {with("version", "2"),
       "recovery package version 2 is newer than this build supports (max 1); upgrade the app to import it"},
      {with("salt_base64", "\"   \""), "salt_base64 is required"},
      {with("vault_id", "\" \""), "vault_id is required"},
      {with("wrapped_vault_key_base64", "\"\""), "wrapped_vault_key_base64 is required"},
      {R"({"version":1})", "parse recovery package: missing field `vault_id`"},
      {"not json", "parse recovery package: invalid JSON"},
      // The exact file is read: a NUL byte does not end it, and a key named twice is refused
      // (which of the two would be meant?).
      {good + std::string("\0junk", 5), "parse recovery package: invalid JSON"},
      {good + "\n{}", "parse recovery package: invalid JSON"},
      {R"({"vault_id":"a",)" + good.substr(1), "parse recovery package: invalid JSON: duplicate field `vault_id`"},
  };
  for (const auto& c : cases) {
    write_text(path("pkg.json"), c.text);
    auto r = read_recovery_package(path("pkg.json"));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  // The writer emits no label, so the reader's handling of one is tested with a text built by
  // hand.
  write_text(path("pkg.json"), with("label", "\"Kept\""));
  EXPECT_EQ(read_recovery_package(path("pkg.json"))->label, "Kept");
  write_text(path("pkg.json"), " " + good + " \r\n\t");
  EXPECT_TRUE(read_recovery_package(path("pkg.json"))) << "white space around the object is fine";
  EXPECT_EQ(read_recovery_package("").error(), "input_path is required");
  EXPECT_TRUE(read_recovery_package(path("none.json")).error().starts_with("read recovery package: "));
}

class InstallRecoveredVaultTest : public TempDirTest {};

// The new password opens slot 0, which holds another vault, but not slot 3, where the restored
// vault lives. Slot 3 must still be chosen, on the evidence of its escrow key, and the collision
// reported.
TEST_F(InstallRecoveredVaultTest, ReplacesTheVaultsOwnSlotOrTakesAFreeOne) {
  create_test_keyring();
  // This local hides the fixture's path() function for the rest of the test.
  const auto path = keyring_path();
  const VaultPayload mine = payload("mine");
  const VaultPayload other = payload("other");
  ASSERT_TRUE(modify_keyring(path, MissingKeyring::Fail, [&](MultiVaultKeyring& k) -> Result<bool> {
    EXPECT_TRUE(seal_vault_into_slot(k, 0, "taken", kTestIterations, other));
    EXPECT_TRUE(seal_vault_into_slot(k, 3, "lost", kTestIterations, mine));
    return true;
  }));
  const auto before = *read_keyring_file(path);
  RecoveredVault vault{"mine", *decode_vault_key(mine.vault_key_base64), "Mine", 77};
  auto installed = restore_vault_into_keyring(path, vault, "taken", RestoreSource::Package);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->target_slot, 3u);
  EXPECT_TRUE(installed->replaced_existing_slot);
  EXPECT_TRUE(installed->password_collides_existing);
  const auto after = *read_keyring_file(path);
  // Compares the sealed slot itself, so even resealing the same content under the same password
  // would be noticed.
  EXPECT_EQ(after.slots[0], before.slots[0]) << "other slots stay";
  auto p = open_slot(after.slots[3], "taken", kTestIterations);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->vault_key_base64, mine.vault_key_base64);
  EXPECT_EQ(p->label, "Mine");
  // The time comes from the recovered vault, not from the 5 in the payload that was sealed before.
  EXPECT_EQ(p->created_at_ms, 77u);
  EXPECT_NE(p->recovery_secret_base64, mine.recovery_secret_base64) << "a fresh recovery secret";

  RecoveredVault newcomer{"newcomer", *e2e_core::random_key_32(), std::nullopt, 1};
  installed = restore_vault_into_keyring(path, newcomer, "fresh", RestoreSource::Bundle);
  ASSERT_TRUE(installed);
  // Slots 0 and 3 are taken, so 1 is the first free one. No slot opens with "fresh", hence no
  // collision.
  EXPECT_EQ(installed->target_slot, 1u);
  EXPECT_FALSE(installed->replaced_existing_slot);
  EXPECT_FALSE(installed->password_collides_existing);
}

// A slot the new password opens holds a vault even when its bit is clear: the restored vault
// goes elsewhere and that slot is claimed again.
TEST_F(InstallRecoveredVaultTest, NeverRestoresOverASlotThePasswordOpens) {
  auto k = *new_keyring(1);
  const VaultPayload kept = payload("kept");
  ASSERT_TRUE(seal_vault_into_slot(k, 0, "shared", kTestIterations, kept));
  // Simulates the lost claim: the slot stays sealed, but the bitmap now calls it free. Without the
  // reclaim step, slot 0 would be picked and overwritten.
  k.claimed_bitmap = 0;
  const KeyringSlot sealed = k.slots[0];
  RecoveredVault vault{"restored", *e2e_core::random_key_32(), std::nullopt, 1};
  auto installed = install_recovered_vault(k, vault, "shared", kTestIterations, RestoreSource::Package);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->target_slot, 1u);
  EXPECT_TRUE(installed->password_collides_existing);
  // Bit 0 is the reclaimed slot, bit 1 the newly restored vault.
  EXPECT_EQ(k.claimed_bitmap, 0x0003);
  // Reclaiming sets the claim again but does not reseal: the slot's content is unchanged.
  EXPECT_EQ(k.slots[0], sealed);
  EXPECT_EQ(find_slot_for_vault(k, "kept"), 0u);
  EXPECT_EQ(open_slot(k.slots[1], "shared", kTestIterations)->vault_id, "restored");
}

// The own slot is found by the vault id alone; recovery files that carry another key for that id
// never replace the live key. Evidence that the key is the vault's: the slot's escrow key is
// derived from it, the new password opens the slot with it, or (a slot whose escrow key was
// never derived) the library holds rows under it.
TEST_F(InstallRecoveredVaultTest, TheOwnSlotIsResealedOnlyUnderItsOwnKey) {
  VaultPayload live = payload("v");
  const auto live_key = *decode_vault_key(live.vault_key_base64);
  const auto foreign_key = *e2e_core::random_key_32();
  struct Case {
    const char* name;
    bool recovered_is_live;
    bool escrow_key_derived;
    const char* new_password;
    std::optional<bool> library_holds_key;  // none: no library answer
    bool resealed;
  };
  // Each row isolates one kind of evidence. With the password "new" the slot stays shut, so the
  // escrow key or the library decides. With "old" it opens, and the key inside is compared with
  // the recovered one. The last row shows that opening the slot is not enough by itself: the keys
  // differ, so the restore is refused.
  const Case cases[] = {
      {"live key, escrow key derived", true, true, "new", std::nullopt, true},
      {"foreign key, escrow key derived", false, true, "new", std::nullopt, false},
      {"foreign key, library says yes (escrow key never derived)", false, false, "new", true, true},
      {"foreign key, library says no", false, false, "new", false, false},
      {"live key, escrow key never derived, no library", true, false, "new", std::nullopt, false},
      {"live key, escrow key never derived, password opens it", true, false, "old", std::nullopt, true},
      {"foreign key, password opens the slot with the live key", false, false, "old", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = *new_keyring(1);
    ASSERT_TRUE(seal_vault_into_slot(k, 2, "old", kTestIterations, live));
    // Bytes that match neither key, so the escrow comparison fails even for the live key and the
    // other evidence has to decide.
    if (!c.escrow_key_derived) k.escrow_public_keys[2] = Bytes(32, 7);  // as left by an older keyring
    const auto before = k;
    RecoveredVault vault{"v", c.recovered_is_live ? live_key : foreign_key, std::nullopt, 9};
    // Left empty unless the row has an answer; an empty callback is not called.
    KeyInUse library;
    // The answer ignores the key it is asked about, so the row alone decides what the library
    // says.
    if (c.library_holds_key) library = [&](std::span<const uint8_t>) { return *c.library_holds_key; };
    auto installed = install_recovered_vault(k, vault, c.new_password, kTestIterations, RestoreSource::Bundle, library);
    if (c.resealed) {
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_EQ(installed->target_slot, 2u);
      EXPECT_TRUE(installed->replaced_existing_slot);
      // Compared with the recovered key, not the live one: in the row where the library vouches
      // for a foreign key, that key is what the slot must hold afterwards.
      EXPECT_EQ(open_slot(k.slots[2], c.new_password, kTestIterations)->vault_key_base64,
                e2e_core::base64_encode(vault.vault_key));
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), "these recovery files hold another key for vault v; its slot was left unchanged");
      // The whole keyring is compared, so a refusal may not leave a changed bitmap or escrow key
      // behind either.
      EXPECT_EQ(k, before);
    }
  }
}

// A restore never lowers the generations of the slot it reseals when the new password opens it;
// a slot the password does not open gets generation 1.
TEST_F(InstallRecoveredVaultTest, ARestoreKeepsHigherRecoveryGenerations) {
  VaultPayload live = payload("v");
  live.recovery_generation = 5;
  live.minimum_unrevoked_recovery_generation = 4;
  const auto key = *decode_vault_key(live.vault_key_base64);
  // "same" opens the slot, so its 5 and 4 win over the default 1. "other" does not open it; the
  // escrow key still proves the vault key, but the old generations cannot be read, so both become
  // 1.
  for (const auto& [password, generation, minimum] :
       {std::tuple{"same", 5u, 4u}, std::tuple{"other", 1u, 1u}}) {
    auto k = *new_keyring(1);
    // The keyring has a counter of its own, apart from those in the payloads. The value 7 differs
    // from both, so a mix-up would show.
    k.recovery_generation = 7;
    ASSERT_TRUE(seal_vault_into_slot(k, 0, "same", kTestIterations, live));
    RecoveredVault vault{"v", key, std::nullopt, 9};
    ASSERT_TRUE(install_recovered_vault(k, vault, password, kTestIterations, RestoreSource::Package));
    auto p = open_slot(k.slots[0], password, kTestIterations);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->recovery_generation, generation) << password;
    EXPECT_EQ(p->minimum_unrevoked_recovery_generation, minimum) << password;
    EXPECT_EQ(k.recovery_generation, 7u) << "the keyring's generation is not a restore's to change";
  }
}

TEST_F(InstallRecoveredVaultTest, FullKeyringRefusesAVaultWithoutASlot) {
  auto k = *new_keyring(1);
  // Claims all 16 slots. The outsider has no slot of its own to fall back on, and "x" opens none
  // of them.
  for (std::size_t i = 0; i < 16; ++i) {
    ASSERT_TRUE(seal_vault_into_slot(k, i, "pw", kTestIterations, payload("v" + std::to_string(i))));
  }
  const auto before = k;
  RecoveredVault vault{"outsider", *e2e_core::random_key_32(), std::nullopt, 1};
  // The source changes the advice in the message and nothing else about the refusal.
  EXPECT_EQ(install_recovered_vault(k, vault, "x", kTestIterations, RestoreSource::Package).error(),
            "keyring is full; cannot restore this vault. Close/rotate some vaults first.");
  EXPECT_EQ(install_recovered_vault(k, vault, "x", kTestIterations, RestoreSource::Bundle).error(),
            "keyring is full; cannot restore this vault. Remove an unused one first.");
  EXPECT_EQ(k, before);
}

class RecoveryBundleTest : public TempDirTest {
 protected:
  // Even entries get a label and odd ones none, so a round trip covers both. Ids and times differ
  // by index, which would expose swapped entries.
  static std::vector<RecoveryEntry> entries(std::size_t n) {
    std::vector<RecoveryEntry> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      out[i].vault_id = "vault-" + std::to_string(i);
      out[i].vault_key_base64 = e2e_core::base64_encode(*e2e_core::random_key_32());
      out[i].created_at_ms = 100 + i;
      if (i % 2 == 0) out[i].label = "Label " + std::to_string(i);
    }
    return out;
  }
  // Builds a file by hand: the magic, then the version and the body length as 32-bit numbers, then
  // the body. With a four-letter magic the header is 12 bytes, which is why tests cut the body out
  // with substr(12).
  static Bytes envelope(std::string_view magic, uint32_t version, std::string_view body, int32_t length_delta = 0) {
    Bytes out(magic.begin(), magic.end());
    for (uint32_t v : {version, static_cast<uint32_t>(body.size() + length_delta)}) {
      // Low byte first: version 1 becomes 01 00 00 00, and a length of 300 becomes 2C 01 00 00.
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  void write_bytes(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  std::filesystem::path data_path() { return path("backup.kzrd"); }
  std::filesystem::path key_path() { return path("backup.kzrk"); }
};

TEST_F(RecoveryBundleTest, DataKeyFileAndCodeRoundTrip) {
  const auto in = entries(3);
  auto written = write_recovery_bundle_data(in, 4, data_path());
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->vault_count, 3u);
  EXPECT_EQ(written->key_id.size(), 36u);
  const std::string code = written->recovery_code;
  // 13 groups of four symbols make 52, and the 12 dashes between them give 64. The dashes stand at
  // 4, 9 and so on up to 59.
  ASSERT_EQ(code.size(), 64u);
  for (std::size_t i = 4; i < 64; i += 5) EXPECT_EQ(code[i], '-');

  // Needs no code: the version, key id, generation, count and time can be read without opening the
  // entries.
  auto info = inspect_recovery_bundle(data_path());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, 1u);
  EXPECT_EQ(info->key_id, written->key_id);
  EXPECT_EQ(info->recovery_generation, 4u);
  EXPECT_EQ(info->vault_count, 3u);
  EXPECT_EQ(info->created_at_ms, written->created_at_ms);

  auto out = open_recovery_bundle(data_path(), code);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*out)[i].vault_id, in[i].vault_id);
    EXPECT_EQ((*out)[i].vault_key_base64, in[i].vault_key_base64);
    EXPECT_EQ((*out)[i].label, in[i].label);
    EXPECT_EQ((*out)[i].created_at_ms, in[i].created_at_ms);
  }

  // Writing the key file takes the data path as well, because the code is tried on the data before
  // a key file is made.
  ASSERT_TRUE(write_recovery_bundle_key(data_path(), code, key_path()));
  auto data = read_recovery_bundle_data(data_path());
  auto master = read_recovery_bundle_key(key_path(), *data);
  ASSERT_TRUE(master) << master.error();
  // The key file and the typed code must lead to the same master key, so either one opens the
  // entries.
  EXPECT_TRUE(same_bytes(*master, *parse_recovery_code(code)));
  EXPECT_EQ(open_recovery_entries(*data, *master)->size(), 3u);
}

TEST_F(RecoveryBundleTest, CodeIsReadForgivinglyButChecked) {
  auto written = write_recovery_bundle_data(entries(1), 0, data_path());
  ASSERT_TRUE(written);
  std::string code = written->recovery_code;
  // Rewrites the code as a person might type it: spaces for dashes, the letter o for zero, the
  // letter l for one, and lower case. The reader has to undo all of these.
  std::string loose;
  for (char c : code) {
    if (c == '-') {
      loose += "  ";
    } else if (c == '0') {
      loose += 'o';
    } else if (c == '1') {
      loose += 'l';
    } else {
      loose += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  EXPECT_TRUE(open_recovery_bundle(data_path(), loose)) << loose;
  EXPECT_TRUE(open_recovery_bundle(data_path(), "\t" + code + "\r\n"));

  // Without dashes the code is exactly 52 symbols, so an index or a cut below always hits a symbol
  // and never a separator.
  std::string without_dashes;
  for (char c : code) {
    if (c != '-') without_dashes += c;
  }
  struct Case {
    std::string text, error;
  };
  std::string last_bits = without_dashes;
  // 256 bits fill 51 symbols of five bits and leave one bit for the last, followed by four zero
  // bits. The symbol 1 is 00001, so its padding is not zero and the code is refused before any
  // decryption.
  last_bits.back() = '1';  // a symbol whose four low bits are not zero
  std::string typo = without_dashes;
  // A wrong symbol in the middle still decodes to 32 bytes, so this typo shows up when the entries
  // fail to open.
  typo[10] = typo[10] == 'A' ? 'B' : 'A';
  // The accented letter takes two bytes in UTF-8. The message must name it whole, so the reader
  // may not report single bytes.
  const std::vector<Case> cases = {
      {without_dashes.substr(1), "a recovery code has 52 characters, this one has 51"},
      {"U" + without_dashes.substr(1), "'U' is not part of a recovery code"},
      {"é" + without_dashes.substr(1), "'é' is not part of a recovery code"},
      {last_bits, "this recovery code has a typo"},
      {typo, "this key does not open these recovery files"},
  };
  for (const auto& c : cases) {
    auto r = open_recovery_bundle(data_path(), c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(RecoveryBundleTest, CodeEncodingIsBigEndianBase32) {
  Bytes key(32, 0);
  EXPECT_EQ(encode_recovery_code(key), "0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000");
  // 0x80 starts with the bits 10000, which is 16; counting 0 to 9 and then A as 10, 16 is G.
  key[0] = 0x80;  // the first bit is the top bit of the first symbol
  EXPECT_TRUE(encode_recovery_code(key).starts_with("G000"));
  key.assign(32, 0);
  key[31] = 0x01;  // the last bit sits alone in the 52nd symbol, followed by four zero bits
  EXPECT_TRUE(encode_recovery_code(key).ends_with("-000G"));
  // With all bits set, a bit lost or shifted anywhere would show after the round trip.
  key.assign(32, 0xFF);
  auto back = parse_recovery_code(encode_recovery_code(key));
  ASSERT_TRUE(back);
  EXPECT_TRUE(same_bytes(*back, key));
}

TEST_F(RecoveryBundleTest, FileErrorsNameTheFault) {
  auto written = write_recovery_bundle_data(entries(2), 0, data_path());
  ASSERT_TRUE(written);
  ASSERT_TRUE(write_recovery_bundle_key(data_path(), written->recovery_code, key_path()));
  const std::string data_text = read_text(data_path());

  // Truncated by one byte.
  write_text(path("cut.kzrd"), data_text.substr(0, data_text.size() - 1));
  // The length the header declares: the file without its 12 header bytes. The cut file holds one
  // byte less, so a body of 500 would be reported as declared 500, holding 499.
  const std::size_t body = data_text.size() - 12;
  EXPECT_EQ(read_recovery_bundle_data(path("cut.kzrd")).error(),
            "data file is truncated or corrupt (declared " + std::to_string(body) + " bytes, file holds " +
                std::to_string(body - 1) + ")");
  // The key file where the data file is expected, and the other way round.
  EXPECT_EQ(read_recovery_bundle_data(key_path()).error(),
            "this file is not a recovery data file; check that you picked the right one");
  // The data passed in is valid, so the refusal can come only from the file in the first argument.
  EXPECT_EQ(read_recovery_bundle_key(data_path(), *read_recovery_bundle_data(data_path())).error(),
            "this file is not a recovery key file; check that you picked the right one");
  // Just the magic, with no room for the version and the length.
  write_text(path("tiny"), "KZRD");
  EXPECT_EQ(read_recovery_bundle_data(path("tiny")).error(), "data file is too short to be valid");
  // The body lacks the required fields, yet the format error is expected: the header's version is
  // judged before the body.
  write_bytes(path("future"), envelope("KZRD", 2, "{}"));
  EXPECT_EQ(read_recovery_bundle_data(path("future")).error(),
            "recovery data file format 2 is newer than this build supports (max 1); upgrade the app to read it");
  EXPECT_EQ(read_recovery_bundle_data("").error(), "data file path is required");
  EXPECT_TRUE(read_recovery_bundle_data(path("none")).error().starts_with("read data file: "));

  // A sealed list of 2 entries whose count says 3.
  auto j = nlohmann::ordered_json::parse(data_text.substr(12));
  // The sealed list is untouched and still opens; the mismatch is found by comparing the outer
  // count with the entries inside.
  j["vault_count"] = 3;
  write_bytes(path("count.kzrd"), envelope("KZRD", 1, j.dump(2)));
  EXPECT_EQ(open_recovery_bundle(path("count.kzrd"), written->recovery_code).error(),
            "recovery bundle claims 3 vaults but holds 2");
  // This is the version inside the JSON, separate from the one in the header, which stays 1. The
  // count is still wrong here, but the version is refused first.
  j["version"] = 0;
  write_bytes(path("v0.kzrd"), envelope("KZRD", 1, j.dump(2)));
  EXPECT_EQ(read_recovery_bundle_data(path("v0.kzrd")).error(), "unsupported recovery bundle version: 0");
  // Restored so that the empty list is what the reader objects to.
  j["version"] = 1;
  j["sealed_entries_base64"] = "";
  write_bytes(path("empty.kzrd"), envelope("KZRD", 1, j.dump(2)));
  EXPECT_EQ(read_recovery_bundle_data(path("empty.kzrd")).error(), "recovery data file carries no sealed entries");

  // The body is read over its declared length, whole: bytes after a NUL, or a key named twice
  // (the second "sealed_entries_base64" would otherwise win), are refused.
  const std::string good_body = data_text.substr(12);
  write_bytes(path("nul.kzrd"), envelope("KZRD", 1, good_body + std::string("\0{}", 3)));
  EXPECT_EQ(read_recovery_bundle_data(path("nul.kzrd")).error(), "parse recovery data file: invalid JSON");
  // Puts a second key_id in front by dropping the opening brace of the good body and supplying a
  // new one.
  write_bytes(path("dup.kzrd"), envelope("KZRD", 1, R"({"key_id":"other",)" + good_body.substr(good_body.find('{') + 1)));
  EXPECT_EQ(read_recovery_bundle_data(path("dup.kzrd")).error(),
            "parse recovery data file: invalid JSON: duplicate field `key_id`");
  const std::string key_body = read_text(key_path()).substr(12);
  write_bytes(path("nul.kzrk"), envelope("KZRK", 1, key_body + std::string(1, '\0')));
  EXPECT_EQ(read_recovery_bundle_key(path("nul.kzrk"), *read_recovery_bundle_data(data_path())).error(),
            "parse recovery key file: invalid JSON");

  // One tampered byte in the sealed entries.
  j = nlohmann::ordered_json::parse(data_text.substr(12));
  std::string sealed = j["sealed_entries_base64"];
  // The text remains valid base64, so the change is noticed when the entries are opened, and it
  // reads the same as a wrong key.
  sealed[20] = sealed[20] == 'A' ? 'B' : 'A';
  j["sealed_entries_base64"] = sealed;
  write_bytes(path("tampered.kzrd"), envelope("KZRD", 1, j.dump(2)));
  EXPECT_EQ(open_recovery_bundle(path("tampered.kzrd"), written->recovery_code).error(),
            "this key does not open these recovery files");
}

// Two bundles written from one-entry lists still get different key ids, and those ids tie a key
// file to its data file. The message gives both, the data file's first.
TEST_F(RecoveryBundleTest, KeyFileBelongsToItsDataFile) {
  auto first = write_recovery_bundle_data(entries(1), 0, data_path());
  ASSERT_TRUE(first);
  ASSERT_TRUE(write_recovery_bundle_key(data_path(), first->recovery_code, key_path()));
  auto second = write_recovery_bundle_data(entries(1), 0, path("other.kzrd"));
  ASSERT_TRUE(second);
  auto r = read_recovery_bundle_key(key_path(), *read_recovery_bundle_data(path("other.kzrd")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "these two files are not a pair (data key_id " + second->key_id + ", key file key_id " +
                           first->key_id + ")");

  // Writing the key to the data path would overwrite the backup itself, so equal paths are
  // refused.
  EXPECT_EQ(write_recovery_bundle_key(data_path(), first->recovery_code, data_path()).error(),
            "data and key must be written to two different files");
  EXPECT_EQ(write_recovery_bundle_key(data_path(), first->recovery_code, " ").error(), "key_path is required");
  // A key file is written only for a code that opens the data file.
  EXPECT_EQ(write_recovery_bundle_key(data_path(), second->recovery_code, path("wrong.kzrk")).error(),
            "this key does not open these recovery files");
  EXPECT_FALSE(std::filesystem::exists(path("wrong.kzrk")));
  EXPECT_EQ(write_recovery_bundle_data({}, 0, data_path()).error(), "there is no vault to back up yet");
  EXPECT_EQ(write_recovery_bundle_data(entries(1), 0, "").error(), "data_path is required");
}

// These messages speak of the bundle version, unlike the file format message above, so the two
// version checks can be told apart.
TEST_F(RecoveryBundleTest, VersionAndMasterKeyChecks) {
  EXPECT_TRUE(check_recovery_bundle_version(1));
  EXPECT_EQ(check_recovery_bundle_version(0).error(), "unsupported recovery bundle version: 0");
  EXPECT_EQ(check_recovery_bundle_version(2).error(),
            "recovery bundle version 2 is newer than this build supports (max 1); upgrade the app to import it");
  EXPECT_EQ(master_key_from_bytes(Bytes(31)).error(), "master key must be 32 bytes, got 31");
  EXPECT_EQ(master_key_from_bytes(Bytes(32))->size(), 32u);
}

TEST_F(RecoveryBundleTest, CompleteFinishedBundleAdvancesTheKeyringGeneration) {
  create_test_keyring();
  const auto path = keyring_path();
  auto all = entries(3);
  ASSERT_TRUE(modify_keyring(path, MissingKeyring::Fail, [&](MultiVaultKeyring& k) -> Result<bool> {
    for (std::size_t i = 0; i < 3; ++i) {
      VaultPayload p = payload(all[i].vault_id);
      p.vault_key_base64 = all[i].vault_key_base64;
      // Slots 0, 2 and 4: completeness must depend on which vaults are held, not on their slots
      // being adjacent.
      EXPECT_TRUE(seal_vault_into_slot(k, i * 2, "pw", kTestIterations, p));
    }
    k.recovery_generation = 7;
    return true;
  }));
  // A copy in memory. The finished bundles below change the file, not this value, which stays at 7
  // until the end of the test.
  auto k = *read_keyring_file(path);
  EXPECT_TRUE(bundle_is_complete(k, 3));
  // All three vaults are covered, so the bundle gets the next generation, 7 + 1 = 8. With two or
  // none it keeps the current 7.
  EXPECT_EQ(bundle_recovery_generation(k, 3), 8u);
  EXPECT_EQ(bundle_recovery_generation(k, 2), 7u);
  EXPECT_EQ(bundle_recovery_generation(k, 0), 7u);

  // A partial bundle (generation 7) leaves the keyring alone.
  RecoveryBundleData partial{1, "id", 7, 1, 2, "x"};
  EXPECT_FALSE(*record_finished_bundle(path, partial, {all[0], all[1]}));
  EXPECT_EQ(read_keyring_file(path)->recovery_generation, 7u);

  // Carries generation 8, one above the keyring's 7, and covers all three vaults, so finishing it
  // moves the keyring to 8.
  RecoveryBundleData complete{1, "id", 8, 1, 3, "x"};
  EXPECT_TRUE(*record_finished_bundle(path, complete, all));
  EXPECT_EQ(read_keyring_file(path)->recovery_generation, 8u);
  EXPECT_FALSE(*record_finished_bundle(path, complete, all)) << "a second finish does not advance it";

  // A vault the keyring does not hold makes the bundle incomplete.
  auto stranger = all;
  // The number of entries still equals the number of vaults held and the generation is the next
  // one, so the unknown id alone must cause the refusal.
  stranger[2].vault_id = "stranger";
  RecoveryBundleData next{1, "id", 9, 1, 3, "x"};
  EXPECT_FALSE(*record_finished_bundle(path, next, stranger));

  // The largest 32-bit value. Adding one would give 0, so a complete bundle keeps the value as it
  // is.
  k.recovery_generation = 4294967295u;
  EXPECT_EQ(bundle_recovery_generation(k, 3), 4294967295u) << "never wraps to 0";
}

}  // namespace
}  // namespace kz::e2e_vault
