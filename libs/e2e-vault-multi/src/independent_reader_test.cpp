// The byte layouts of a slot, an escrow cell and a recovery bundle, checked by a reader written
// from the published layouts alone (independent_reader.py, python3-cryptography).
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e-core/base64.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-vault-multi/escrow.hpp"
#include "e2e-vault-multi/recovery_bundle.hpp"
#include "e2e-vault-multi/slots.hpp"
#include "test_support.hpp"

namespace kz::e2e_vault {
namespace {

using test::kTestIterations;
using test::TempDirTest;

// Quotes one argument for the shell. Nothing is special between single quotes except the quote
// itself, so each one closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs the reader; answers its JSON output, or fails the test with what it printed.
nlohmann::json run_reader(const std::vector<std::string>& args) {
  std::string cmd = "python3 " + quote(std::string(KZ_VAULT_SOURCE_DIR) + "/src/independent_reader.py");
  for (const auto& a : args) cmd += " " + quote(a);
  // Errors from Python land in the same output, so a failed check can print them. It also means
  // that a stray warning would break the JSON parse.
  cmd += " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  std::string output;
  char buf[4096];
  while (pipe && std::fgets(buf, sizeof buf, pipe.get()) != nullptr) output += buf;
  // release() hands the stream over so that the deleter does not close it a second time. Closing
  // it by hand is what gives access to the reader's exit status.
  const int status = ::pclose(pipe.release());
  EXPECT_EQ(status, 0) << output;
  // With exceptions turned off, bad output gives a discarded value, which the next check reports
  // together with the text.
  auto j = nlohmann::json::parse(output, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << output;
  return j;
}

class IndependentReaderTest : public TempDirTest {
 protected:
  // Skipping in SetUp keeps the test body from running, so a machine without the Python package
  // reports a skip and not a failure.
  void SetUp() override {
    TempDirTest::SetUp();
    if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "python3-cryptography is not installed (scripts/setup installs it)";
    }
  }
};

TEST_F(IndependentReaderTest, SlotAndEscrowCellMatchThePublishedLayout) {
  auto k = *new_keyring(1);
  const auto key_a = *e2e_core::random_key_32();
  const auto key_b = *e2e_core::random_key_32();
  VaultPayload a;
  // Letters outside ASCII here, in the label and in the password check that both sides agree on
  // the UTF-8 bytes, in the JSON as well as in key derivation.
  a.vault_id = "vault-ä";
  a.vault_key_base64 = e2e_core::base64_encode(key_a);
  a.created_at_ms = 1234;
  a.label = "Ünïcode label";
  a.recovery_secret_base64 = e2e_core::base64_encode(Bytes(32, 9));
  // Copies the creation time 1234 as well; the escrow record below uses 99, so the two sources
  // cannot be mistaken for each other.
  VaultPayload b = a;
  b.vault_id = "vault-b";
  b.vault_key_base64 = e2e_core::base64_encode(key_b);
  b.label.reset();
  ASSERT_TRUE(seal_vault_into_slot(k, 7, "pässword", kTestIterations, a));
  ASSERT_TRUE(seal_vault_into_slot(k, 12, "other", kTestIterations, b));
  // Only vault b is synced, with a as its reader, so column 12 is filled in rows 7 and 12.
  ASSERT_TRUE(sync_escrow_in_keyring(
      k, {EscrowSyncEntry{new_escrow_record(b.vault_id, key_b, std::nullopt, 99), {a.vault_id}}}));
  const auto path = keyring_path();
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(save_keyring(k, path));

  // The reader is given the iteration count because the test seals with its own value.
  auto slot = run_reader({"slot", path.string(), "7", "pässword", std::to_string(kTestIterations)});
  EXPECT_EQ(slot["claimed"], true);
  EXPECT_EQ(slot["payload"]["vault_id"], "vault-ä");
  EXPECT_EQ(slot["payload"]["label"], "Ünïcode label");
  EXPECT_EQ(slot["payload"]["vault_key_base64"], a.vault_key_base64);
  EXPECT_EQ(slot["payload"]["created_at_ms"], 1234);
  EXPECT_EQ(slot["payload"]["recovery_generation"], 1);

  // Row 7 (vault a) reads column 12 (vault b's record).
  auto cell = run_reader({"cell", path.string(), "7", "12", a.vault_key_base64});
  EXPECT_EQ(cell["vault_id"], "vault-b");
  EXPECT_EQ(cell["vault_key_base64"], b.vault_key_base64);
  EXPECT_EQ(cell["created_at_ms"], 99);
  // A record without a label leaves the field out of its JSON instead of writing null.
  EXPECT_FALSE(cell.contains("label"));
}

TEST_F(IndependentReaderTest, RecoveryBundleMatchesThePublishedLayout) {
  std::vector<RecoveryEntry> entries(2);
  entries[0].vault_id = "first";
  entries[0].vault_key_base64 = e2e_core::base64_encode(Bytes(32, 1));
  entries[0].label = "One";
  // The entries differ in key, time and label, so swapped or repeated entries would show up below.
  entries[0].created_at_ms = 10;
  entries[1].vault_id = "second";
  entries[1].vault_key_base64 = e2e_core::base64_encode(Bytes(32, 2));
  entries[1].created_at_ms = 20;
  const auto data_path = path("backup.kzrd");
  const auto key_path = path("backup.kzrk");
  auto written = write_recovery_bundle_data(entries, 6, data_path);
  ASSERT_TRUE(written) << written.error();
  // Has to follow the data file: it takes that file's path and the recovery code that writing it
  // returned.
  ASSERT_TRUE(write_recovery_bundle_key(data_path, written->recovery_code, key_path));

  // Passes both the code and the key file, so the reader works from everything the two writes
  // produced.
  auto out = run_reader({"bundle", data_path.string(), written->recovery_code, key_path.string()});
  EXPECT_EQ(out["data"]["version"], 1);
  EXPECT_EQ(out["data"]["key_id"], written->key_id);
  EXPECT_EQ(out["data"]["recovery_generation"], 6);
  EXPECT_EQ(out["data"]["vault_count"], 2);
  ASSERT_EQ(out["entries"].size(), 2u);
  EXPECT_EQ(out["entries"][0]["vault_id"], "first");
  EXPECT_EQ(out["entries"][0]["label"], "One");
  EXPECT_EQ(out["entries"][1]["vault_key_base64"], entries[1].vault_key_base64);
  EXPECT_FALSE(out["entries"][1].contains("label"));
}

}  // namespace
}  // namespace kz::e2e_vault
