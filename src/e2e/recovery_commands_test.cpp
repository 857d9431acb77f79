// Keyring transfer, recovery packages, recovery bundles with their gate and recovery sessions,
// through the dispatcher on real keyring files and a real library database.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "e2e-core/base64.hpp"
#include "e2e-vault-multi/escrow.hpp"
#include "e2e-vault-multi/recovery.hpp"
#include "e2e-vault-multi/recovery_bundle.hpp"
#include "e2e/journal_capture.hpp"
#include "e2e/sessions_test_support.hpp"
#include "e2e/vault_ledger.hpp"
#include "media_lib/database.hpp"
#include "media_lib/sync/revision.hpp"
#include "util-common/time.hpp"

namespace kz::e2e {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty vector, so a before-and-after comparison also
// notices a file that has vanished.
std::vector<uint8_t> vault_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a shell command and returns its standard output. The exit status is not looked at: a script
// that fails prints nothing there, and the caller's comparison fails instead. Arguments are joined
// with blanks and not quoted, so they must hold no blanks.
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// Replaces what was there. The stream closes on return, so the text is on disk before a command or
// a script reads it.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Gives each test a fresh keyring file and a library database registered with the dispatcher's
// state, plus an output folder apart from the application's data folder. Helpers reach around the
// commands to set up states that the commands themselves would refuse or could not produce.
class RecoveryCommands : public test::VaultStateFixture {
 protected:
  void SetUp() override {
    // The base has to be ready first, as the keyring path and the state container used below come
    // from it.
    VaultStateFixture::SetUp();
    test::create_keyring(keyring());
    // Identity and clock of the library belong to the process and would otherwise carry over from
    // the test before.
    media_lib::test_hooks::reset_process_identity_and_clock();
    auto db = media_lib::setup_database({dir_ / "data.db", dir_ / "installation.json", true,
                                         "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe"});
    ASSERT_TRUE(db) << db.error();
    database_ = *db;
    // From here on the commands find the library; the media checks and the item counts read this
    // database.
    states_->manage(database_);
    fs::create_directories(out_);
  }

  // The password alone decides: one that opens a slot opens that vault, and an unknown one makes a
  // new vault. Tests tell the two apart by "is_new".
  Json open(const std::string& password) { return ok("e2e_open_workspace", request({{"password", password}})); }
  // An unreadable file marks the test as failed and gives an empty keyring, so the checks that
  // follow still run. The error is fetched on failure alone, as an expected with a value has none.
  e2e_vault::MultiVaultKeyring read_keyring() {
    auto k = e2e_vault::read_keyring_file(keyring());
    EXPECT_TRUE(k) << (k ? "" : k.error());
    return k ? std::move(*k) : e2e_vault::MultiVaultKeyring{};
  }
  // Writes the keyring's generation directly, without the export and finish that would normally
  // raise it.
  void set_generation(uint32_t generation) {
    ASSERT_TRUE(e2e_vault::modify_keyring(keyring(), e2e_vault::MissingKeyring::Fail,
                                          [&](e2e_vault::MultiVaultKeyring& k) -> e2e_core::Result<bool> {
                                            k.recovery_generation = generation;
                                            return true;
                                          }));
  }
  // A live library row under the vault key of `key_fill`.
  void add_item(std::span<const uint8_t> vault_key) {
    // The tag is computed the same way as in the commands' own library lookup, which is how the
    // row counts as media of this vault.
    const auto tag = e2e_core::scope_tag_for_key(vault_key);
    auto done = database_->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
      // deleted_hlc is not among the columns, so it stays NULL and the row counts as live.
      auto stmt = c.prepare(
          "INSERT INTO assets (uuid, imported_at_ms, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms, "
          "scope_tag) VALUES (?, 1, ?, ?, 1, 1, ?)");
      if (!stmt) return std::unexpected(stmt.error());
      const auto& actor = media_lib::local_installation_id();
      // Static, so the uuid goes on rising across calls and two rows cannot share one.
      static int n = 0;
      (void)stmt->bind(1, "00000000-0000-4000-8000-" + fmt::format("{:012d}", ++n));
      (void)stmt->bind(2, media_lib::format_revision_hlc(1, 0, actor));
      (void)stmt->bind(3, actor);
      (void)stmt->bind_blob(4, tag);
      return stmt->run();
    });
    ASSERT_TRUE(done) << done.error().message;
  }
  // Copies the key out of a live session, so it can still be compared after that session is
  // closed.
  std::vector<uint8_t> session_key(const std::string& session_id) {
    auto s = sessions_->get_session(session_id);
    EXPECT_TRUE(s);
    return s ? std::vector<uint8_t>(s->vault_key.span().begin(), s->vault_key.span().end()) : std::vector<uint8_t>{};
  }
  // A bundle data file of the given vaults (id, key, created) at the given generation; answers
  // the recovery code.
  std::string write_bundle(const fs::path& data, const std::vector<std::tuple<std::string, std::vector<uint8_t>, uint64_t>>& vaults,
                           uint32_t generation) {
    // Goes straight to the bundle writer and asks neither the keyring nor the reach, so vault ids
    // and generations can be chosen freely. Labels stay unset and appear as null in a recovery
    // session.
    std::vector<RecoveryEntry> entries;
    for (const auto& [id, key, created] : vaults) {
      RecoveryEntry e;
      e.vault_id = id;
      e.vault_key_base64 = e2e_core::base64_encode(key);
      e.created_at_ms = created;
      entries.push_back(std::move(e));
    }
    auto written = e2e_vault::write_recovery_bundle_data(entries, generation, data);
    EXPECT_TRUE(written) << (written ? "" : written.error());
    return written ? written->recovery_code : "";
  }

  // Initialized from the base's dir_, which must therefore have its value once the base is
  // constructed, not just after SetUp.
  fs::path out_ = dir_ / "out";
  std::shared_ptr<media_lib::Database> database_;
};

// --- keyring transfer -----------------------------------------------------------------------

TEST_F(RecoveryCommands, AnExportReimportedDuplicatesNothingAndNeverReplacesTheKeyring) {
  // Two vaults in slots 0 and 1; the password "alpha" opens the first of them.
  const Json a = open("alpha");
  open("beta");
  const fs::path copy = out_ / "keyring-copy.bin";
  const Json exported = ok("e2e_export_multi_vault_keyring", request({{"output_path", copy.string()}}));
  EXPECT_EQ(exported.dump(), fmt::format(R"({{"output_path":{},"claimed_count":2,"slot_count":16}})",
                                         Json(copy.string()).dump()));
  // The size is fixed and does not depend on the claimed slots: 64 for the header, 16 * 572 for
  // the slots, 16 * 16 for the ids, 16 * 32 for the public keys and 256 * 572 for the escrow
  // cells, which is 64 + 9152 + 256 + 512 + 146432 = 156416.
  EXPECT_EQ(vault_file_bytes(copy).size(), 156416u);

  // The own export with the password of one vault: that vault refreshed in place, the other
  // already here and listed nowhere.
  const auto before = read_keyring();
  const Json report =
      ok("e2e_import_multi_vault_keyring", request({{"input_path", copy.string()}, {"password", "alpha"}}));
  EXPECT_EQ(report.dump(),
            fmt::format(R"({{"keyring_path":{},"slot_count":16,"claimed_count_after":2,"added":[],)"
                        R"("refreshed":[{{"source_slot":0,"target_slot":0,"vault_id":{}}}],"collisions":[],)"
                        R"("no_space":[],"password_matched_source":true}})",
                        Json(keyring().string()).dump(), a["vault_id"].dump()));
  // Compared by the bitmap, since a refresh may write a slot again without claiming a new one.
  EXPECT_EQ(read_keyring().claimed_bitmap, before.claimed_bitmap);

  // Outputs naming a file of the data folder, however spelled, are refused; nothing changes.
  const auto keyring_bytes = vault_file_bytes(keyring());
  // A hard link lies outside the data folder by its path and is still the keyring file, so
  // comparing paths would not catch it.
  fs::create_hard_link(keyring(), out_ / "linked.bin");
  // The live file by its plain name, by a detour through "..", as a new file in the data folder
  // and through the hard link.
  const std::string spellings[] = {
      keyring().string(),
      (keyring().parent_path() / ".." / "e2e" / "keyring.bin").string(),
      (paths_.data_dir / "copy.bin").string(),
      (out_ / "linked.bin").string(),
  };
  for (const auto& output : spellings) {
    EXPECT_EQ(error("e2e_export_multi_vault_keyring", request({{"output_path", output}})),
              "choose a file outside the application's data folder")
        << output;
    EXPECT_EQ(error("e2e_export_recovery_package",
                    request({{"session_id", a["session_id"]}, {"output_path", output}, {"recovery_key", "k"}})),
              "choose a file outside the application's data folder")
        << output;
    // The bundle export looks for an open vault before it looks at the path, so this message shows
    // up because both vaults are open.
    EXPECT_EQ(error("e2e_export_recovery_bundle", request({{"data_path", output}})),
              "choose a file outside the application's data folder")
        << output;
  }
  // Byte equality shows that the refusals came before the output was opened for writing; through
  // the link, a truncated output would have emptied this file.
  EXPECT_EQ(vault_file_bytes(keyring()), keyring_bytes);
  EXPECT_FALSE(fs::exists(paths_.data_dir / "copy.bin"));
  EXPECT_EQ(error("e2e_export_multi_vault_keyring", request({{"output_path", "  "}})), "output_path is required");
}

// One source keyring is merged into three kinds of target. The expected answers are compared as
// whole texts, so the order of the fields counts as well.
TEST_F(RecoveryCommands, ImportCases) {
  // A source keyring of three vaults, sealed with the test suite.
  const fs::path source = out_ / "source.bin";
  // The three vaults take slots 0, 1 and 2, which are the source_slot numbers in the answers
  // below.
  test::create_keyring(source);
  test::add_vault(source, "s-0", 0x10, "p0", 1, "Zero");
  test::add_vault(source, "s-1", 0x11, "p1", 2);
  test::add_vault(source, "shared-id", 0x12, "p2", 3, "Theirs");

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare_target;  // empty: no keyring.bin at all
    const char* password;
    const char* expected;  // the answer without keyring_path
  };
  const Case cases[] = {
      {"no keyring here: created, claimed slots fill 0, 1, 2 in source order", {}, "wrong",
       R"({"slot_count":16,"claimed_count_after":3,"added":[{"source_slot":0,"target_slot":0},)"
       R"({"source_slot":1,"target_slot":1},{"source_slot":2,"target_slot":2}],"refreshed":[],"collisions":[],)"
       R"("no_space":[],"password_matched_source":false})"},
      {"the same vault id under another key is a collision, not a refresh",
       [](const fs::path& k) {
         // The target's own "shared-id" sits in slot 0 under another key, so source slots 0 and 1
         // move to 1 and 2, and source slot 2 collides with 0. The password opens the source slot,
         // which is why password_matched_source is true although nothing is refreshed.
         test::create_keyring(k);
         test::add_vault(k, "shared-id", 0x99, "p2", 3, "Mine");
       },
       "p2",
       R"({"slot_count":16,"claimed_count_after":3,"added":[{"source_slot":0,"target_slot":1},)"
       R"({"source_slot":1,"target_slot":2}],"refreshed":[],"collisions":[{"source_slot":2,"target_slot":0,)"
       R"("source_vault_id":"shared-id","target_vault_id":"shared-id","source_label":"Theirs","target_label":"Mine"}],)"
       R"("no_space":[],"password_matched_source":true})"},
      {"a full keyring: every claimed source slot has no space",
       [](const fs::path& k) {
         test::create_keyring(k);
         ASSERT_TRUE(e2e_vault::modify_keyring(k, e2e_vault::MissingKeyring::Fail,
                                               [](e2e_vault::MultiVaultKeyring& kr) -> e2e_core::Result<bool> {
                                                 // Sixteen set bits claim all slots without sealing a
                                                 // vault into any; the merge looks for a free slot by
                                                 // this map.
                                                 kr.claimed_bitmap = 0xFFFF;
                                                 return true;
                                               }));
       },
       "nothing",
       R"({"slot_count":16,"claimed_count_after":16,"added":[],"refreshed":[],"collisions":[],)"
       R"("no_space":[0,1,2],"password_matched_source":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // SetUp made a keyring, and each case has to start from its own target or from none.
    fs::remove(keyring(), ec);
    if (c.prepare_target) c.prepare_target(keyring());
    // The first case has no file to read, and read_keyring would count that as a failure.
    const auto before = fs::exists(keyring()) ? read_keyring() : e2e_vault::MultiVaultKeyring{};
    Json report = ok("e2e_import_multi_vault_keyring", request({{"input_path", source.string()}, {"password", c.password}}));
    EXPECT_EQ(report["keyring_path"], keyring().string());
    // The path differs from run to run, so it is checked apart and taken out before the texts are
    // compared.
    report.erase("keyring_path");
    EXPECT_EQ(report.dump(), c.expected);
    if (std::string_view(c.name).starts_with("a full")) {
      // Compares the whole keyring, not just the count: a merge without room must leave every slot
      // and cell alone.
      EXPECT_EQ(read_keyring(), before);
    }
  }
  EXPECT_EQ(error("e2e_import_multi_vault_keyring", request({{"input_path", " "}, {"password", "x"}})),
            "input_path is required");
  write_text(out_ / "junk.bin", "this is not a keyring file at all");
  // Taken after the loop, so this is the full keyring of the last case; a file that is no keyring
  // must not change it.
  const auto kept = vault_file_bytes(keyring());
  EXPECT_EQ(error("e2e_import_multi_vault_keyring", request({{"input_path", (out_ / "junk.bin").string()}, {"password", "x"}})),
            "keyring magic mismatch");
  EXPECT_EQ(vault_file_bytes(keyring()), kept);
}

// --- recovery packages ------------------------------------------------------------------------

TEST_F(RecoveryCommands, PackagesRoundTripAndRestoresRefuseWhatWouldLoseAKey) {
  // One vault goes through three rounds of export, inspect and restore. After that come a package
  // with a foreign key, a slot tied to its key by the library, and a second installation.
  const Json a = open("alpha");
  const std::string sid = a["session_id"];
  const std::string vid = a["vault_id"];
  // What the export is given and what the user types at the restore. They differ when the key is
  // generated, as it is then known from the answer alone.
  struct Export {
    Json key;                 // the request's recovery_key
    std::string restore_key;  // what the restore types ("" = the generated one)
  };
  // null and "   " generate a key; a key with blanks keeps them.
  const Export exports[] = {{nullptr, ""}, {"   ", ""}, {"  spaced key ", "  spaced key "}};
  // Numbers the files, so each round restores the package it has just written.
  int n = 0;
  std::string first_package, first_key;
  for (const auto& e : exports) {
    const fs::path pkg = out_ / fmt::format("pkg-{}.json", n++);
    const Json out = ok("e2e_export_recovery_package",
                        request({{"session_id", sid}, {"output_path", pkg.string()}, {"recovery_key", e.key}}));
    EXPECT_EQ(out["output_path"], pkg.string());
    EXPECT_EQ(out["vault_id"], vid);
    EXPECT_EQ(out["package_version"], 1);
    std::string key = e.restore_key;
    if (key.empty()) {
      ASSERT_TRUE(out["generated_recovery_key"].is_string());
      key = out["generated_recovery_key"];
      // "kz_" and 32 hexadecimal digits, 3 + 32 = 35; the search two lines on starts at index 3 to
      // step over the prefix.
      EXPECT_EQ(key.size(), 35u);
      EXPECT_TRUE(key.starts_with("kz_"));
      EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 3), std::string::npos);
    } else {
      EXPECT_TRUE(out["generated_recovery_key"].is_null());
      // Trimmed, the key no longer opens the package.
      EXPECT_EQ(error("e2e_restore_recovery_package",
                      request({{"input_path", pkg.string()}, {"recovery_key", "spaced key"}, {"new_password", "n"}})),
                "recovery key is incorrect");
    }
    // Made without the recovery key, which shows that these fields can be read before the package
    // is opened.
    const Json info = ok("e2e_inspect_recovery_package", request({{"input_path", pkg.string()}}));
    EXPECT_EQ(info["vault_id"], vid);
    EXPECT_EQ(info["suite_id"], 1);
    EXPECT_TRUE(info["label"].is_null());
    // Into the vault's own slot (its key is the live one): replaced, created now.
    const uint64_t before_ms = util::now_ms();
    // Each round puts the vault back into slot 0 under the password "again". From the second round
    // on that password already opens this very slot, which does not count as a collision with
    // another vault.
    const Json restored = ok("e2e_restore_recovery_package",
                             request({{"input_path", pkg.string()}, {"recovery_key", key}, {"new_password", "again"}}));
    EXPECT_EQ(restored["vault_id"], vid);
    EXPECT_EQ(restored["keyring_path"], keyring().string());
    EXPECT_EQ(restored["target_slot"], 0);
    EXPECT_EQ(restored["replaced_existing_slot"], true);
    EXPECT_EQ(restored["password_collides_existing"], false);
    // The slot was sealed with the test suite's iteration count, so it must be opened with the
    // same one.
    auto suite = e2e_vault::kdf_suite_params(test::kTestSuiteId);
    auto payload = e2e_vault::open_slot(read_keyring().slots[0], "again", suite->iterations);
    ASSERT_TRUE(payload);
    // The creation time is the moment of the restore, not that of the vault or the package.
    EXPECT_GE(payload->created_at_ms, before_ms);
    // The first package and its key are kept for the restore on another installation at the end.
    if (first_package.empty()) {
      first_package = pkg.string();
      first_key = key;
    }
  }

  // A package of the same vault id under another key never replaces the live key.
  const fs::path foreign = out_ / "foreign.json";
  // A session made by hand with the live vault's id and a different key; the package writer
  // accepts it because it takes the id and key from the session as they are.
  e2e_core::VaultSession other;
  other.vault_id = vid;
  other.vault_key = test::key_of(0x77);
  ASSERT_TRUE(e2e_vault::write_recovery_package(other, foreign, "k"));
  const auto keyring_bytes = vault_file_bytes(keyring());
  EXPECT_EQ(error("e2e_restore_recovery_package",
                  request({{"input_path", foreign.string()}, {"recovery_key", "k"}, {"new_password", "x"}})),
            "these recovery files hold another key for vault " + vid + "; its slot was left unchanged");
  // The live key would be lost if the slot were sealed again with the foreign one, so the file
  // must be the same to the byte.
  EXPECT_EQ(vault_file_bytes(keyring()), keyring_bytes);
  // ... unless the library holds live rows under that key (a slot of an older keyring).
  add_item(test::key_of(0x77).span());
  ASSERT_TRUE(e2e_vault::modify_keyring(keyring(), e2e_vault::MissingKeyring::Fail,
                                        [&](e2e_vault::MultiVaultKeyring& k) -> e2e_core::Result<bool> {
                                          // The slot's published escrow key is overwritten with 32
                                          // bytes of 1, which belong neither to the live key nor
                                          // to the foreign one. With that, the library row added
                                          // just above is what speaks for the foreign key.
                                          k.escrow_public_keys[*e2e_vault::find_slot_for_vault(k, vid)] =
                                              e2e_core::Bytes(32, 1);
                                          return true;
                                        }));
  EXPECT_EQ(ok("e2e_restore_recovery_package",
               request({{"input_path", foreign.string()}, {"recovery_key", "k"}, {"new_password", "x"}}))["replaced_existing_slot"],
            true);

  // On another installation: a free slot; a password that opens another vault is reported.
  std::error_code ec;
  // A new keyring stands in for another machine; the packages lie in the output folder and outlive
  // it.
  fs::remove(keyring(), ec);
  test::create_keyring(keyring());
  test::add_vault(keyring(), "other", 0x44, "o", 1);
  // Slot 0 belongs to "other", so the vault lands in 1. The password "o" opens both slots
  // afterwards, and the answer says so without refusing.
  const Json elsewhere = ok("e2e_restore_recovery_package",
                            request({{"input_path", first_package}, {"recovery_key", first_key}, {"new_password", "o"}}));
  EXPECT_EQ(elsewhere["target_slot"], 1);
  EXPECT_EQ(elsewhere["replaced_existing_slot"], false);
  EXPECT_EQ(elsewhere["password_collides_existing"], true);
}

// Each refusal must leave the file as it was. The vault in the package is not in the keyring, so a
// restore that slipped through would claim a slot and show up in the byte comparison.
TEST_F(RecoveryCommands, RestoreRefusalsLeaveTheKeyringAlone) {
  const fs::path pkg = out_ / "pkg.json";
  e2e_core::VaultSession s;
  s.vault_id = "v-pkg";
  s.vault_key = test::key_of(0x21);
  ASSERT_TRUE(e2e_vault::write_recovery_package(s, pkg, "key"));
  // The package as text, from which the broken variants are made by changing one field at a time.
  const std::string good = [&] {
    std::ifstream in(pkg);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // Changes one field of the intact package and writes the result under a name of its own, so
  // several variants of one field can exist at once. Everything else stays valid, and the message
  // can be traced to that field.
  auto variant = [&](const std::string& field, Json value) {
    Json j = Json::parse(good);
    j[field] = std::move(value);
    static int n = 0;
    const fs::path p = out_ / fmt::format("pkg-{}-{}.json", field, ++n);
    write_text(p, j.dump(2));
    return p.string();
  };
  struct Case {
    std::string input;
    std::string key;
    std::string password;
    // The start of the message. The case of the bad salt ends in the decoder's own words, which
    // are not pinned down here.
    std::string expected;
  };
  const Case cases[] = {
      {pkg.string(), "   ", "n", "recovery_key is required"},
      {pkg.string(), "key", "", "new_password is required"},
      {pkg.string(), "wrong", "n", "recovery key is incorrect"},
      {variant("version", 0), "key", "n", "unsupported recovery package version: 0"},
      {variant("version", 2), "key", "n",
       "recovery package version 2 is newer than this build supports (max 1); upgrade the app to import it"},
      {variant("salt_base64", "   "), "key", "n", "salt_base64 is required"},
      {variant("salt_base64", "!!"), "key", "n", "invalid recovery package salt: "},
  };
  const auto before = vault_file_bytes(keyring());
  for (const auto& c : cases) {
    const std::string got = error("e2e_restore_recovery_package",
                                  request({{"input_path", c.input}, {"recovery_key", c.key}, {"new_password", c.password}}));
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }
  EXPECT_EQ(vault_file_bytes(keyring()), before);
  // Sixteen vaults with different ids take all slots. The one in the package is not among them, so
  // it has no slot to replace and none to claim.
  for (int i = 0; i < 16; ++i) test::add_vault(keyring(), fmt::format("v{}", i), static_cast<uint8_t>(i), "pw", 1);
  const auto full = vault_file_bytes(keyring());
  EXPECT_EQ(error("e2e_restore_recovery_package",
                  request({{"input_path", pkg.string()}, {"recovery_key", "key"}, {"new_password", "n"}})),
            "keyring is full; cannot restore this vault. Close/rotate some vaults first.");
  // Running out of room is found before anything is written, so the sixteen vaults stay as they
  // are.
  EXPECT_EQ(vault_file_bytes(keyring()), full);
}

// A package is readable by anyone who knows the format: PBKDF2-HMAC-SHA256 over the key's bytes
// and one NUL byte (a 70-byte key, so the NUL is part of the HMAC key), then AES-256-GCM.
TEST_F(RecoveryCommands, APackageOpensWithAnIndependentReader) {
  const Json a = open("alpha");
  // The length matters. HMAC-SHA256 pads keys of up to 64 bytes with zeros, so with a short key a
  // trailing NUL would change nothing and a reader without it would pass as well. At 70 + 1 = 71
  // bytes the key is hashed first, and the NUL counts.
  const std::string key(70, 'k');
  const fs::path pkg = out_ / "pkg.json";
  ok("e2e_export_recovery_package", request({{"session_id", a["session_id"]}, {"output_path", pkg.string()},
                                             {"recovery_key", key}}));
  const fs::path script = out_ / "open.py";
  // Uses a different crypto library and none of the program's code. The first 12 bytes of the
  // wrapped key are the nonce, and the rest is the ciphertext with its tag.
  write_text(script, R"(import base64, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
p = json.load(open(sys.argv[1]))
kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=base64.b64decode(p["salt_base64"]), iterations=600000)
wrapping = kdf.derive(sys.argv[2].encode() + b"\0")
blob = base64.b64decode(p["wrapped_vault_key_base64"])
print(AESGCM(wrapping).decrypt(blob[:12], blob[12:], None).hex())
)");
  const std::string hex = capture("python3 " + script.string() + " " + pkg.string() + " " + key);
  const auto live = session_key(a["session_id"].get<std::string>());
  std::string expected;
  // Two lower-case digits a byte, as Python's hex() prints them; the newline in the comparison
  // comes from print.
  for (uint8_t b : live) expected += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, expected + "\n");
}

// --- recovery bundles and the gate ----------------------------------------------------------

TEST_F(RecoveryCommands, BundleExportFinishAndTheGate) {
  // The journal is shared between tests, so events of an earlier one are cleared before this test
  // counts its own.
  test::CollectingSink& journal = test::journal();
  journal.clear();
  // With no vault open nothing can be reached, and the gate answers its default while the export
  // refuses.
  const Json none = ok("e2e_recovery_gate_status", Json::object());
  EXPECT_EQ(none.dump(), R"({"stale":false,"known_vault_count":0,"last_export_at_ms":null,"holds_media":false})");
  EXPECT_EQ(error("e2e_export_recovery_bundle", request({{"data_path", (out_ / "d").string()}})),
            "open a vault before backing up.");

  const Json a = open("alpha");
  // Starting from 4 and not from 0 lets the expected 5 show that the number is derived from the
  // keyring.
  set_generation(4);
  const fs::path data = out_ / "backup.kzrd";
  const Json exported = ok("e2e_export_recovery_bundle", request({{"data_path", data.string()}}));
  EXPECT_EQ(exported["data_path"], data.string());
  EXPECT_EQ(exported["recovery_generation"], 5);
  EXPECT_EQ(exported["vault_count"], 1);
  EXPECT_EQ(exported["retires_previous"], true);
  const std::string code = exported["recovery_code"];
  // 256 key bits need 52 symbols of five bits, 52 * 5 = 260, which leaves four bits over. With the
  // 12 hyphens that makes 64 characters.
  EXPECT_EQ(code.size(), 64u);
  EXPECT_EQ(std::count(code.begin(), code.end(), '-'), 12);
  EXPECT_EQ(read_keyring().recovery_generation, 4u) << "nothing recorded before finish";
  EXPECT_EQ(ok("e2e_inspect_recovery_bundle", request({{"data_path", data.string()}}))["recovery_generation"], 5);

  // The key file may not replace the data file under another spelling; nothing is written.
  const auto data_bytes = vault_file_bytes(data);
  // Resolves to the data file although the texts differ, so a comparison of strings would miss it;
  // the hard link in the next line has another name altogether.
  const fs::path other_spelling = out_ / "." / ".." / "out" / "backup.kzrd";
  fs::create_hard_link(data, out_ / "hard.kzrd");
  for (const auto& key_path : {data.string(), other_spelling.string(), (out_ / "hard.kzrd").string()}) {
    EXPECT_EQ(error("e2e_finish_recovery_bundle",
                    request({{"data_path", data.string()}, {"recovery_code", code}, {"key_path", key_path}})),
              "data and key must be written to two different files");
  }
  // The code cannot bring back a data file that was overwritten by its key, so the bytes are
  // compared after all three attempts.
  EXPECT_EQ(vault_file_bytes(data), data_bytes);
  EXPECT_EQ(error("e2e_finish_recovery_bundle",
                  request({{"data_path", data.string()}, {"recovery_code", code}, {"key_path", keyring().string()}})),
            "choose a file outside the application's data folder");

  // Lower case, blanks and hyphens anywhere: still the code. A key file is written.
  std::string typed;
  for (char ch : code) {
    // Drops the code's own hyphens and turns letters to lower case. The next line adds a blank and
    // a hyphen whenever the length so far divides by 7, and counts what it has added: first after
    // 7 symbols, then after 5 more, as 9 + 5 = 14.
    if (ch != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (typed.size() % 7 == 0) typed += " -";
  }
  const fs::path key_file = out_ / "backup.kzrk";
  const Json finished = ok("e2e_finish_recovery_bundle",
                           request({{"data_path", data.string()}, {"recovery_code", typed}, {"key_path", key_file.string()}}));
  EXPECT_EQ(finished.dump(), R"({"retired_previous":true})");
  // The first change of the generation; the export left it at 4.
  EXPECT_EQ(read_keyring().recovery_generation, 5u);
  EXPECT_TRUE(fs::exists(key_file));
  auto events = journal.of_kind("recovery_bundle_exported");
  ASSERT_EQ(events.size(), 1u);
  // "full=true" is the same answer as retired_previous, and "key=file" says that a key file was
  // written.
  EXPECT_EQ(events[0].message, "Recovery files exported: generation=5, workspaces=1, full=true, key=file");
  EXPECT_EQ(events[0].count, 1u);
  EXPECT_EQ(events[0].source_path, data.string());
  EXPECT_EQ(events[0].target_path, key_file.string());
  // A uuid written without hyphens has 32 digits.
  EXPECT_EQ(events[0].trace_id.size(), 32u);
  std::map<std::string, LedgerListEntry> ledger;
  // Indexed by vault id, so the checks do not depend on the order of the ledger's list.
  for (const auto& e : list_vault_ledger(keychain())) ledger[e.vault_id] = e;
  const std::string vault_id = a["vault_id"];
  const std::string session_id = a["session_id"];
  const uint64_t exported_at = ledger.at(vault_id).last_export_at_ms;
  EXPECT_GT(exported_at, 0u);

  // A second finish: the generation is no longer the next one; the ledger is still marked.
  EXPECT_EQ(ok("e2e_finish_recovery_bundle", request({{"data_path", data.string()}, {"recovery_code", code}})).dump(),
            R"({"retired_previous":false})");
  // The keyring stands at 5 already, so the same files have nothing left to move on.
  EXPECT_EQ(read_keyring().recovery_generation, 5u);
  events = journal.of_kind("recovery_bundle_exported");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].message, "Recovery files exported: generation=5, workspaces=1, full=false, key=code");
  // No key file was asked for this time, so the event names no target.
  EXPECT_FALSE(events[1].target_path);

  // A typo in the padding bits of the last symbol.
  std::string typo = code;
  // Z stands for 31, five set bits, so the four spare bits are not zero. An intact code ends in 0
  // or G, the symbols for 00000 and 10000.
  typo.back() = 'Z';  // the last symbol carries one bit of the key and four zero bits
  EXPECT_EQ(error("e2e_finish_recovery_bundle", request({{"data_path", data.string()}, {"recovery_code", typo}})),
            "this recovery code has a typo");

  Json gate = ok("e2e_recovery_gate_status", Json::object());
  EXPECT_EQ(gate["stale"], false);
  EXPECT_EQ(gate["known_vault_count"], 1);
  // Not equality, because the second finish stamped the vault again, perhaps a few milliseconds
  // later.
  EXPECT_GE(gate["last_export_at_ms"].get<uint64_t>(), exported_at);
  EXPECT_EQ(gate["holds_media"], false);
  // One live row under the open vault's key is enough to turn holds_media on.
  add_item(session_key(session_id));
  EXPECT_EQ(ok("e2e_recovery_gate_status", Json::object())["holds_media"], true);

  // The vault's scope changed after the backup: the backup no longer covers it.
  update_vault_ledger(keychain(), "test", [&](LedgerPayload& l) {
    // A second ahead of now, so the change lies after the last export even if both fall into the
    // same millisecond.
    l.keys[vault_id].scope_changed_at_ms = util::now_ms() + 1000;
    return true;
  });
  gate = ok("e2e_recovery_gate_status", Json::object());
  // The vault has been exported once and is no longer covered, which is what stale means; the time
  // is withheld because it would vouch for an outdated backup.
  EXPECT_EQ(gate["stale"], true);
  EXPECT_TRUE(gate["last_export_at_ms"].is_null());
}

// Vaults made one after another reach each other through escrow, so a bundle made from one
// of them covers the keyring and brings back another; checked with a reader of the file formats
// written here from their published layouts alone.
TEST_F(RecoveryCommands, VaultsMadeAtDifferentTimesReachEachOtherAndOneBundleRecoversAnother) {
  // Waits until the clock has passed the given time. Without it two vaults could be made within
  // one millisecond, and the strict order asserted below would fail now and then.
  auto later_than = [](uint64_t ms) {
    while (util::now_ms() <= ms) std::this_thread::yield();
  };
  // Escrow records are passed on by open vaults, so which sessions are open at each step decides
  // who reaches whom.
  auto close_all = [&] {
    for (const auto& s : sessions_->list_live_sessions()) ok("e2e_close_workspace", request({{"session_id", s.id}}));
  };
  // B is made while A is open; C later, with nothing else open.
  const Json a = open("alpha");
  later_than(a["created_at_ms"].get<uint64_t>());
  const Json b = open("bravo");
  close_all();
  later_than(b["created_at_ms"].get<uint64_t>());
  const Json c = open("charlie");
  close_all();
  // A password that happened to open an existing vault would leave fewer than three and make the
  // reach checks below pointless.
  ASSERT_TRUE(a["is_new"] && b["is_new"] && c["is_new"]);
  ASSERT_LT(a["created_at_ms"].get<uint64_t>(), b["created_at_ms"].get<uint64_t>());
  ASSERT_LT(b["created_at_ms"].get<uint64_t>(), c["created_at_ms"].get<uint64_t>());
  const std::string id_a = a["vault_id"], id_b = b["vault_id"], id_c = c["vault_id"];

  // A opened again: its row reaches all three, so its bundle is a complete one.
  const Json again = open("alpha");
  EXPECT_EQ(again["vault_id"], id_a);
  EXPECT_EQ(ok("e2e_recovery_gate_status", Json::object())["known_vault_count"], 3);
  const fs::path data = out_ / "all.kzrd";
  const Json exported = ok("e2e_export_recovery_bundle", request({{"data_path", data.string()}}));
  EXPECT_EQ(exported["vault_count"], 3);
  // The bundle holds as many vaults as the keyring has claimed slots, so it may retire earlier
  // ones.
  EXPECT_EQ(exported["retires_previous"], true);
  const std::string code = exported["recovery_code"];

  const fs::path script = out_ / "reach.py";
  // Finds everything by position. The cells start at 64 + 9152 + 256 + 512 = 9984, and the one in
  // row r and column c lies (r * 16 + c) * 572 further: row 2, column 1 is at 9984 + 33 * 572 =
  // 28860. A row is opened with the key of its own vault, and a cell that does not open is
  // skipped. A failed assert prints to standard error, so the output stays empty.
  write_text(script, R"(import base64, hashlib, json, struct, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
keyring_path, data_path, code = sys.argv[1:4]
def hkdf(ikm, salt, info, n):
    return HKDF(algorithm=hashes.SHA256(), length=n, salt=salt, info=info).derive(ikm)
ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
symbols = [ch for ch in code.upper() if ch not in "- "]
bits = "".join(format(ALPHABET.index(ch), "05b") for ch in symbols)
master = int(bits[:256], 2).to_bytes(32, "big")
raw = open(data_path, "rb").read()
magic, version, length = struct.unpack_from("<4sII", raw, 0)
assert magic == b"KZRD" and version == 1 and len(raw) == 12 + length
bundle = json.loads(raw[12:])
sealed = base64.b64decode(bundle["sealed_entries_base64"])
entries = json.loads(AESGCM(master).decrypt(sealed[:12], sealed[12:], None))
k = open(keyring_path, "rb").read()
magic, version, count, bitmap = struct.unpack_from("<4sIHH", k, 0)
assert magic == b"KZKR" and version == 5 and count == 16 and len(k) == 156416
H, SLOT, IDS = 64, 572, 64 + 16 * 572
PUBS = IDS + 16 * 16
CELLS = PUBS + 16 * 32
ident = lambda vid: hashlib.sha256(vid.encode()).digest()[:16]
def slot_of(vid):
    for i in range(16):
        if bitmap >> i & 1 and k[IDS + 16 * i:IDS + 16 * i + 16] == ident(vid):
            return i
rows = {}
for e in entries:
    r = slot_of(e["vault_id"])
    priv = X25519PrivateKey.from_private_bytes(
        hkdf(base64.b64decode(e["vault_key_base64"]), b"e2e-vault-multi/escrow/static-key/v1", b"x25519", 32))
    pub = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    assert k[PUBS + 32 * r:PUBS + 32 * r + 32] == pub
    reached = []
    for col in range(16):
        cell = k[CELLS + (r * 16 + col) * 572:][:572]
        salt = cell[:32] + pub
        try:
            shared = priv.exchange(X25519PublicKey.from_public_bytes(cell[:32]))
            plain = AESGCM(hkdf(shared, salt, b"e2e-vault-multi/escrow/cell-key/v1", 32)).decrypt(
                hkdf(shared, salt, b"e2e-vault-multi/escrow/cell-nonce/v1", 12), cell[44:], None)
        except Exception:
            continue
        n = struct.unpack_from("<I", plain, 0)[0]
        record = json.loads(plain[4:4 + n])
        if bitmap >> col & 1 and k[IDS + 16 * col:IDS + 16 * col + 16] == ident(record["vault_id"]):
            assert record["vault_key_base64"] == next(x for x in entries if x["vault_id"] == record["vault_id"])["vault_key_base64"]
            reached.append(record["vault_id"])
    rows[e["vault_id"]] = sorted(reached)
print(json.dumps({"claimed": bin(bitmap).count("1"), "entries": entries, "rows": rows}))
)");
  const std::string out = capture("python3 " + script.string() + " " + keyring().string() + " " + data.string() + " " + code);
  // Parsed without exceptions; text that is no JSON gives a discarded value, which the next line
  // reports together with the output.
  const Json read = Json::parse(out, nullptr, false);
  ASSERT_FALSE(read.is_discarded()) << out;
  EXPECT_EQ(read["claimed"], 3);
  std::vector<std::string> all{id_a, id_b, id_c};
  // Vault ids are not known beforehand, so both sides are sorted before they are compared.
  std::sort(all.begin(), all.end());
  std::vector<std::string> a_c{id_a, id_c};
  std::sort(a_c.begin(), a_c.end());
  std::vector<std::string> in_bundle;
  std::map<std::string, std::string> key_of_vault;
  for (const auto& e : read["entries"]) {
    in_bundle.push_back(e["vault_id"]);
    key_of_vault[e["vault_id"]] = e["vault_key_base64"];
  }
  std::sort(in_bundle.begin(), in_bundle.end());
  EXPECT_EQ(in_bundle, all) << "the bundle holds every vault";
  EXPECT_EQ(read["rows"][id_a].get<std::vector<std::string>>(), all);
  EXPECT_EQ(read["rows"][id_b].get<std::vector<std::string>>(), all) << "made while A was open, reached by C later";
  // C was made with nothing else open and B has not been opened since, so C's row holds A, which
  // was opened again, and C itself.
  EXPECT_EQ(read["rows"][id_c].get<std::vector<std::string>>(), a_c) << "C reaches B once B is opened again";
  // Ties the reader's result to the running program: the key in the bundle is the one A's session
  // works with.
  EXPECT_EQ(key_of_vault[id_a], e2e_core::base64_encode(session_key(again["session_id"])));

  // The keyring is lost: the bundle made from A brings back B under a new password.
  close_all();
  // All vaults are gone from the keyring now; the data file and the code are what is left to
  // recover from.
  fs::remove(keyring());
  test::create_keyring(keyring());
  const Json opened =
      ok("e2e_open_recovery_session", request({{"data_path", data.string()}, {"key_path", nullptr}, {"recovery_code", code}}));
  ok("e2e_apply_recovery_vault", request({{"session_id", opened["session_id"]}, {"vault_id", id_b}, {"new_password", "bravo-2"}}));
  // The new password opens the recovered vault. Had the restore not claimed a slot, this call
  // would have made a new vault and is_new would be true.
  const Json back = open("bravo-2");
  EXPECT_EQ(back["vault_id"], id_b);
  EXPECT_EQ(back["is_new"], false);
  EXPECT_EQ(e2e_core::base64_encode(session_key(back["session_id"])), key_of_vault[id_b]);
}

// The first vault is closed before the second is made and is not opened again, so the second one
// never receives its record. Two slots are claimed and one vault is in reach.
TEST_F(RecoveryCommands, ABundleOfPartOfTheKeyringRetiresNothing) {
  open("other");  // a vault the open one cannot reach
  ok("e2e_close_workspace", request({{"session_id", active_->active_session_id().value()}}));
  open("alpha");
  const fs::path data = out_ / "part.kzrd";
  const Json exported = ok("e2e_export_recovery_bundle", request({{"data_path", data.string()}}));
  // A partial bundle keeps the keyring's generation, here 0, because a higher one would lock out
  // files that hold more vaults.
  EXPECT_EQ(exported["retires_previous"], false);
  EXPECT_EQ(exported["recovery_generation"], 0);
  EXPECT_EQ(exported["vault_count"], 1);
  EXPECT_EQ(ok("e2e_finish_recovery_bundle",
               request({{"data_path", data.string()}, {"recovery_code", exported["recovery_code"]}}))["retired_previous"],
            false);
  // Finishing must not raise the number either, or a complete backup made earlier would be refused
  // as outdated.
  EXPECT_EQ(read_keyring().recovery_generation, 0u);
}

// --- recovery sessions ------------------------------------------------------------------------

TEST_F(RecoveryCommands, OpeningRecoveryFilesChecksTheirGenerationAndPair) {
  // The keyring stands at 4, and bundles at 3, 4 and 5 give one on each side of the limit and one
  // on it.
  set_generation(4);
  const auto key_a = test::key_of(0x31);
  const fs::path data = out_ / "d.kzrd";
  const std::string code = write_bundle(data, {{"v-a", {key_a.span().begin(), key_a.span().end()}, 10}}, 4);
  const fs::path old_data = out_ / "old.kzrd";
  const std::string old_code = write_bundle(old_data, {{"v-a", {key_a.span().begin(), key_a.span().end()}, 10}}, 3);
  const fs::path other_data = out_ / "other.kzrd";
  const std::string other_code = write_bundle(other_data, {{"v-b", std::vector<uint8_t>(32, 2), 10}}, 5);
  const fs::path other_key = out_ / "other.kzrk";
  ASSERT_TRUE(e2e_vault::write_recovery_bundle_key(other_data, other_code, other_key));
  const fs::path key = out_ / "d.kzrk";
  ASSERT_TRUE(e2e_vault::write_recovery_bundle_key(data, code, key));
  // Key ids are not known beforehand, and the message about a wrong pair names both.
  const std::string data_key_id = ok("e2e_inspect_recovery_bundle", request({{"data_path", data.string()}}))["key_id"];
  const std::string other_key_id =
      ok("e2e_inspect_recovery_bundle", request({{"data_path", other_data.string()}}))["key_id"];

  // Key path and code are JSON values, so a case can pass null for the one it leaves out.
  struct Case {
    fs::path data;
    Json key_path;
    Json code;
    std::string expected;
  };
  // Outdated files are tried with and without a code: the generation is reported in both cases, as
  // it is checked before the question of key or code.
  const Case cases[] = {
      {data, key.string(), code, "provide either the key file or the recovery code"},
      {data, nullptr, nullptr, "provide either the key file or the recovery code"},
      {old_data, nullptr, old_code,
       "these recovery files are outdated (generation 3, current is 4). Use the most recent pair you saved."},
      {old_data, nullptr, nullptr,
       "these recovery files are outdated (generation 3, current is 4). Use the most recent pair you saved."},
      {data, other_key.string(), nullptr,
       "these two files are not a pair (data key_id " + data_key_id + ", key file key_id " + other_key_id + ")"},
      {data, nullptr, other_code, "this key does not open these recovery files"},
      {out_ / "missing.kzrd", nullptr, code, "read data file: "},
  };
  // Opened first so that there is a session to lose. It also shows that a newer generation, 5 on a
  // keyring at 4, is accepted, and that the key file alone is enough.
  const std::string kept = ok("e2e_open_recovery_session", request({{"data_path", other_data.string()},
                                                                     {"key_path", other_key.string()},
                                                                     {"recovery_code", nullptr}}))["session_id"];
  for (const auto& c : cases) {
    const std::string got = error("e2e_open_recovery_session",
                                  request({{"data_path", c.data.string()}, {"key_path", c.key_path}, {"recovery_code", c.code}}));
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
    EXPECT_EQ(recovery_->session_id(), kept) << "a failed open keeps the session there was";
  }

  // Generation 5 on a keyring at 4 is accepted (the other pair above); the own pair by code.
  add_item(key_a.span());
  // The same id and key as in the bundle. This makes present_locally true, and the library row
  // added before it makes the file count 1.
  test::add_vault(keyring(), "v-a", 0x31, "pw", 10);
  const Json opened = ok("e2e_open_recovery_session",
                         request({{"data_path", data.string()}, {"key_path", nullptr}, {"recovery_code", code}}));
  const std::string sid = opened["session_id"];
  // A uuid with its hyphens, 32 + 4 characters, the first of them after eight digits.
  EXPECT_EQ(sid.size(), 36u);
  EXPECT_EQ(sid[8], '-');
  EXPECT_EQ(opened["key_id"], data_key_id);
  EXPECT_EQ(opened["recovery_generation"], 4);
  EXPECT_EQ(opened["items"].dump(),
            R"([{"vault_id":"v-a","label":null,"created_at_ms":10,"present_locally":true,"encrypted_file_count":1}])");
  EXPECT_NE(recovery_->session_id(), kept) << "opening replaces the previous session";
  // The old id is answered with false, not with an error, and the new session survives it, as the
  // next line shows by closing that one.
  EXPECT_EQ(ok("e2e_close_recovery_session", request({{"session_id", kept}})), false);
  EXPECT_EQ(ok("e2e_close_recovery_session", request({{"session_id", sid}})), true);
  EXPECT_TRUE(recovery_->empty());
}

// Three entries for three outcomes: v-a takes a free slot, v-b has no creation time, and v-c
// already has a slot whose recovery generation must survive.
TEST_F(RecoveryCommands, ApplyingVaultsInstallsThemSyncsEscrowAndKeepsGenerations) {
  const auto key_a = test::key_of(0x41), key_b = test::key_of(0x42), key_c = test::key_of(0x43);
  const auto bytes = [](const e2e_core::SecretBytes& k) { return std::vector<uint8_t>(k.span().begin(), k.span().end()); };
  // v-c lives here already at recovery generation 5, under the password "same".
  ASSERT_TRUE(e2e_vault::modify_keyring(keyring(), e2e_vault::MissingKeyring::Fail,
                                        [&](e2e_vault::MultiVaultKeyring& k) -> e2e_core::Result<bool> {
                                          e2e_vault::VaultPayload p;
                                          p.vault_id = "v-c";
                                          p.vault_key_base64 = e2e_core::base64_encode(key_c.span());
                                          p.created_at_ms = 30;
                                          // The generation in the vault's sealed payload, which is
                                          // separate from the keyring's own. That one is still 0,
                                          // so a bundle at 0 opens.
                                          p.recovery_generation = 5;
                                          p.minimum_unrevoked_recovery_generation = 5;
                                          p.recovery_secret_base64 = e2e_core::base64_encode(test::key_of(9).span());
                                          auto suite = e2e_vault::kdf_suite_params(k.suite_id);
                                          // Sealed into slot 3 with 0 to 2 left free, so a restore
                                          // that took the next free slot would give itself away.
                                          auto sealed = e2e_vault::seal_vault_into_slot(k, 3, "same", suite->iterations, p);
                                          if (!sealed) return e2e_core::fail(sealed.error());
                                          return true;
                                        }));
  const fs::path data = out_ / "d.kzrd";
  const std::string code = write_bundle(data, {{"v-a", bytes(key_a), 10}, {"v-b", bytes(key_b), 0}, {"v-c", bytes(key_c), 30}}, 0);
  const Json opened =
      ok("e2e_open_recovery_session", request({{"data_path", data.string()}, {"key_path", nullptr}, {"recovery_code", code}}));
  const std::string sid = opened["session_id"];

  struct Case {
    std::string session;
    std::string vault;
    std::string password;
    std::string expected;
  };
  // In the order the command checks them: the session, then the vault, then the password.
  const Case refusals[] = {
      {"nobody", "v-a", "p", "no active recovery session; import your recovery files first"},
      {sid, "v-z", "p", "vault v-z is not in the imported recovery files"},
      {sid, "v-a", "", "new_password is required"},
  };
  const auto before = vault_file_bytes(keyring());
  for (const auto& c : refusals) {
    EXPECT_EQ(error("e2e_apply_recovery_vault",
                    request({{"session_id", c.session}, {"vault_id", c.vault}, {"new_password", c.password}})),
              c.expected);
  }
  EXPECT_EQ(vault_file_bytes(keyring()), before);

  // The lowest free slot is 0, and the next vault gets 1. The third returns to its own slot 3 and
  // reports it as replaced; the password "same" opens that same slot, so it is no collision.
  const Json first = ok("e2e_apply_recovery_vault", request({{"session_id", sid}, {"vault_id", "v-a"}, {"new_password", "pa"}}));
  EXPECT_EQ(first.dump(), R"({"vault_id":"v-a","target_slot":0,"replaced_existing_slot":false,"password_collides_existing":false})");
  const uint64_t before_b = util::now_ms();
  const Json second = ok("e2e_apply_recovery_vault", request({{"session_id", sid}, {"vault_id", "v-b"}, {"new_password", "pb"}}));
  EXPECT_EQ(second["target_slot"], 1);
  const Json third = ok("e2e_apply_recovery_vault", request({{"session_id", sid}, {"vault_id", "v-c"}, {"new_password", "same"}}));
  EXPECT_EQ(third.dump(), R"({"vault_id":"v-c","target_slot":3,"replaced_existing_slot":true,"password_collides_existing":false})");

  auto k = read_keyring();
  auto suite = e2e_vault::kdf_suite_params(k.suite_id);
  auto pb = e2e_vault::open_slot(k.slots[1], "pb", suite->iterations);
  ASSERT_TRUE(pb);
  EXPECT_GE(pb->created_at_ms, before_b) << "an entry without a creation time is created now";
  auto pc = e2e_vault::open_slot(k.slots[3], "same", suite->iterations);
  ASSERT_TRUE(pc);
  // The bundle was written at generation 0. Taking that number over would set the vault back, so
  // the payload's 5 has to remain.
  EXPECT_EQ(pc->recovery_generation, 5u);
  EXPECT_EQ(pc->minimum_unrevoked_recovery_generation, 5u);
  // Escrow: each installed vault's row opens its own record (the later syncs hold the earlier vaults too).
  auto pair = e2e_vault::derive_escrow_static_key(key_a.span());
  ASSERT_TRUE(pair);
  std::vector<std::string> reached;
  // Row 0 belongs to v-a's slot and opens with the pair derived from v-a's key; the ids found are
  // the vaults this one can bring back.
  for (const auto& r : e2e_vault::open_escrow_row(k, 0, *pair)) reached.push_back(r.vault_id);
  EXPECT_NE(std::find(reached.begin(), reached.end(), "v-a"), reached.end());
  auto pair_b = e2e_vault::derive_escrow_static_key(key_b.span());
  ASSERT_TRUE(pair_b);
  reached.clear();
  for (const auto& r : e2e_vault::open_escrow_row(k, 1, *pair_b)) reached.push_back(r.vault_id);
  EXPECT_NE(std::find(reached.begin(), reached.end(), "v-b"), reached.end());
  std::map<std::string, LedgerListEntry> ledger;
  for (const auto& e : list_vault_ledger(keychain())) ledger[e.vault_id] = e;
  // v-c is remembered too, although it was here before: each sync goes through all entries that
  // have a slot.
  EXPECT_TRUE(ledger.contains("v-a") && ledger.contains("v-b") && ledger.contains("v-c"));
  EXPECT_FALSE(recovery_->empty()) << "the session stays for further vaults";

  // The same session proves ownership for a delete.
  EXPECT_EQ(ok("e2e_delete_workspace", request({{"session_id", sid}, {"vault_id", "v-b"}})).dump(),
            R"({"vault_id":"v-b","released_slot":1})");
  // The slot is released in the file as well, not just in the answer.
  EXPECT_FALSE(e2e_vault::find_slot_for_vault(read_keyring(), "v-b"));
}

// Restores, applies, imports and new vaults from two processes at once: no slot is lost.
TEST_F(RecoveryCommands, KeyringWritersInTwoProcessesLoseNoSlot) {
  // Two processes share one keyring file. A writer that read the file, worked on it and wrote it
  // back without locking would wipe out slots the other had claimed meanwhile.
  const fs::path data = out_ / "d.kzrd";
  std::vector<std::tuple<std::string, std::vector<uint8_t>, uint64_t>> vaults;
  // Key bytes 0x60 to 0x62, apart from 0x70 to 0x72 of the imported and packaged vaults, so no two
  // vaults share a key.
  for (int i = 0; i < 3; ++i) vaults.emplace_back(fmt::format("bundle-{}", i), std::vector<uint8_t>(32, 0x60 + i), 5);
  const std::string code = write_bundle(data, vaults, 0);
  const fs::path source = out_ / "import.bin";
  test::create_keyring(source);
  test::add_vault(source, "imported-0", 0x70, "i0", 1);
  test::add_vault(source, "imported-1", 0x71, "i1", 1);
  const fs::path pkg = out_ / "pkg.json";
  e2e_core::VaultSession s;
  s.vault_id = "packaged";
  s.vault_key = test::key_of(0x72);
  ASSERT_TRUE(e2e_vault::write_recovery_package(s, pkg, "k"));

  // The recovery session is filled before the processes part (a child keeps no database work).
  auto entries = e2e_vault::open_recovery_bundle(data, code);
  ASSERT_TRUE(entries) << entries.error();
  // The id is fixed so that the child can name the session; the slot lives in memory and reaches
  // the child as a copy through fork.
  recovery_->replace(RecoverySession{"rs-two", "k", std::move(*entries), 0});
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      // A child collects its result in a flag and uses call() without assertions, since a failed
      // assertion would return into the parent's test code.
      bool good = true;
      if (p == 0) {
        const std::string sid = "rs-two";
        for (int i = 0; i < 3 && good; ++i) {
          good = call("e2e_apply_recovery_vault",
                      request({{"session_id", sid}, {"vault_id", fmt::format("bundle-{}", i)}, {"new_password", "b"}}))
                     .ok;
        }
        good = good && call("e2e_open_workspace", request({{"password", "new-0"}})).ok;
      } else {
        // The password opens nothing, so both imported vaults are added and none is refreshed.
        good = call("e2e_import_multi_vault_keyring", request({{"input_path", source.string()}, {"password", "none"}})).ok;
        good = good && call("e2e_restore_recovery_package",
                            request({{"input_path", pkg.string()}, {"recovery_key", "k"}, {"new_password", "r"}}))
                           .ok;
        good = good && call("e2e_open_workspace", request({{"password", "new-1"}})).ok;
      }
      ::_exit(good && !::testing::Test::HasFailure() ? 0 : 1);
    }
  }
  // Both children are waited for before the keyring is read, so no writer is still at work. A
  // child that was killed by a signal fails the check as well.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto k = read_keyring();
  // Three from the bundle, two imported, one from the package and one new vault from each process:
  // 3 + 2 + 1 + 2 = 8. A lost update would leave fewer.
  EXPECT_EQ(e2e_vault::claimed_count(k.claimed_bitmap), 8u);
  for (const char* id : {"bundle-0", "bundle-1", "bundle-2", "packaged"}) EXPECT_TRUE(e2e_vault::find_slot_for_vault(k, id)) << id;
  // The ids of the new vaults are known to the children alone, so the parent looks for them by
  // password; is_new would be true if the slot were gone.
  for (const char* pw : {"new-0", "new-1"}) EXPECT_EQ(open(pw)["is_new"], false) << pw;
}

}  // namespace
}  // namespace kz::e2e
