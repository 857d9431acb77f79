// The workspace commands through the dispatcher, on real keyring files.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <fmt/format.h>

#include "e2e-core/base64.hpp"
#include "e2e-vault-multi/recovery_bundle.hpp"
#include "e2e/sessions_test_support.hpp"
#include "e2e/vault_ledger.hpp"
#include "media_lib/database.hpp"
#include "media_lib/sync/revision.hpp"

namespace kz::e2e {
namespace {

using Json = nlohmann::ordered_json;

// Compared as a whole, so the wording is part of what the tests fix.
constexpr std::string_view kFull = "keyring is full; cannot persist this vault. Close some vaults or rotate.";

// Whole-file bytes let a test show that a refused command did not rewrite the keyring at all, not
// merely that its vaults still read the same.
std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each test starts with a fresh, empty keyring on disk and reaches the commands by name through
// the fixture's ok() and error() helpers, so argument checks and answer shapes are tested along
// with the work.
class WorkspaceCommands : public test::VaultStateFixture {
 protected:
  void SetUp() override {
    VaultStateFixture::SetUp();
    test::create_keyring(keyring());
  }
  Json open(const std::string& password) { return ok("e2e_open_workspace", request({{"password", password}})); }
  // Reads the file anew at each call, so checks see what was saved and not a cached copy. A read
  // error is recorded as a failure and an empty keyring returned, because a helper with a return
  // value cannot use ASSERT.
  e2e_vault::MultiVaultKeyring read_keyring() {
    auto k = e2e_vault::read_keyring_file(keyring());
    EXPECT_TRUE(k) << (k ? "" : k.error());
    return k ? std::move(*k) : e2e_vault::MultiVaultKeyring{};
  }
};

// Each case builds its own keyring, opens one password and checks the answer against the file, the
// session store, the active slot and the ledger.
TEST_F(WorkspaceCommands, OpenAnswersTheNewestMatchOrAPersistedNewVault) {
  struct Vault {
    std::string id;
    std::string password;
    uint64_t created_at_ms;
  };
  struct Case {
    const char* name;
    std::vector<Vault> vaults;
    std::string password;
    std::optional<std::string> opens;  // none: a new vault
    std::vector<std::string> older;
  };
  // Vaults are added in the order listed. The last case relies on that: with equal times, the one
  // added later sits in the higher slot and wins.
  const std::vector<Case> cases = {
      {"a miss with a free slot", {{"v-1", "one", 10}}, "fresh", std::nullopt, {}},
      {"one match", {{"v-1", "one", 10}, {"v-2", "two", 20}}, "one", "v-1", {}},
      {"two matches: the newest", {{"v-old", "same", 10}, {"v-new", "same", 20}}, "same", "v-new", {"v-old"}},
      {"equal times: the higher slot", {{"v-low", "same", 10}, {"v-high", "same", 10}}, "same", "v-high", {"v-low"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the keyring is renewed per case. Sessions and ledger entries of earlier cases stay, so
    // the checks below look up the answer's own ids instead of counting.
    std::filesystem::remove(keyring());
    test::create_keyring(keyring());
    for (const auto& v : c.vaults) test::add_vault(keyring(), v.id, 0x30, v.password, v.created_at_ms);

    const Json answer = open(c.password);
    const std::vector<std::string> keys = {"session_id",       "vault_id",     "label",           "created_at_ms",
                                           "is_new",           "is_ephemeral", "expires_in_secs", "protocol_version",
                                           "is_collision",     "collision_count", "older_vault_ids"};
    // The keys are gathered in the order they arrive, because the check covers their order as well
    // as their names.
    std::vector<std::string> order;
    for (const auto& [k, v] : answer.items()) order.push_back(k);
    EXPECT_EQ(order, keys);
    EXPECT_EQ(answer["is_ephemeral"], false);
    EXPECT_EQ(answer["expires_in_secs"], 1800);
    EXPECT_EQ(answer["older_vault_ids"].get<std::vector<std::string>>(), c.older);
    // The opened vault counts too: no older vaults gives 1, and the case with "v-old" as the older
    // one gives 2. A new vault also answers 1.
    EXPECT_EQ(answer["collision_count"], std::max<std::size_t>(1, c.older.size() + 1));
    EXPECT_EQ(answer["is_collision"], !c.older.empty());
    EXPECT_EQ(answer["is_new"], !c.opens.has_value());
    const std::string vault_id = answer["vault_id"];
    // A new vault's id cannot be known beforehand; for it, only the agreement between the answer,
    // the file and the session is checked.
    if (c.opens) EXPECT_EQ(vault_id, *c.opens);
    // The vault is in keyring.bin, the session is open and active.
    EXPECT_TRUE(e2e_vault::find_slot_for_vault(read_keyring(), vault_id));
    EXPECT_EQ(active_->active_session_id(), answer["session_id"].get<std::string>());
    auto session = sessions_->get_session(answer["session_id"]);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->vault_id, vault_id);
    // The ledger remembers it with its creation time.
    bool remembered = false;
    for (const auto& e : list_vault_ledger(keychain())) {
      // Finding the id is not enough: the ledger must hold the same creation time as the answer,
      // since deletion later compares these times.
      if (e.vault_id == vault_id) remembered = e.created_at_ms == answer["created_at_ms"].get<uint64_t>();
    }
    EXPECT_TRUE(remembered);
  }
}

// Sixteen vaults fill the keyring. A password that matches none of them would need a seventeenth
// slot and is refused, while a blank one is refused as if it were missing.
TEST_F(WorkspaceCommands, AFullKeyringOrABlankPasswordOpensNothingAndWritesNothing) {
  for (int i = 0; i < 16; ++i) test::add_vault(keyring(), "v-" + std::to_string(i), 0x40, "pw-" + std::to_string(i), 5);
  const auto before = file_bytes(keyring());
  // A marker with no session behind it: if it is still there afterwards, the failed opens did not
  // touch the active slot.
  active_->set("earlier");
  EXPECT_EQ(error("e2e_open_workspace", request({{"password", "not-any"}})), kFull);
  EXPECT_EQ(error("e2e_open_workspace", request({{"password", "   "}})), "password is required");
  EXPECT_EQ(sessions_->size(), 0u);
  EXPECT_EQ(active_->active_session_id(), "earlier");
  EXPECT_EQ(file_bytes(keyring()), before);
  // A request without its password is refused before anything runs.
  EXPECT_NE(error("e2e_open_workspace", request(Json::object())).find("missing field `password`"), std::string::npos);
}

// Opening a vault moves the active slot but closes nothing, so the first session can still be
// looked up by its id.
TEST_F(WorkspaceCommands, ASecondVaultBecomesActiveWhileTheFirstSessionStays) {
  const Json first = open("first");
  const Json second = open("second");
  EXPECT_NE(first["vault_id"], second["vault_id"]);
  EXPECT_EQ(active_->active_session_id(), second["session_id"].get<std::string>());
  EXPECT_TRUE(sessions_->get_session(first["session_id"]));
  // Opening the first again finds it: no third vault.
  EXPECT_EQ(open("first")["vault_id"], first["vault_id"]);
  // Three opens but two passwords: the repeated one must reuse its slot, so two slots are claimed.
  EXPECT_EQ(e2e_vault::claimed_count(read_keyring().claimed_bitmap), 2u);
}

// An unknown id goes first, to show that it leaves the preview folder, both players and the active
// session as they were. Closing the real id then has all its effects, and repeating it answers
// false.
TEST_F(WorkspaceCommands, ClosingEndsOnlyAKnownSessionAndThenSweepsAndLetsGoOfItsPlayers) {
  const Json opened = open("pw");
  const std::string id = opened["session_id"];
  std::filesystem::create_directories(paths_.preview_temp_dir);
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before any close command runs.
  std::ofstream(paths_.preview_temp_dir / "clip.mp4") << "plain";
  auto own = std::make_shared<e2e_player::PlayerInstance>(e2e_player::PlayerInstance::Fields{"p1", id});
  // Belongs to a different session and must survive, which shows that players are let go by
  // session and not all at once.
  auto other = std::make_shared<e2e_player::PlayerInstance>(e2e_player::PlayerInstance::Fields{"p2", "another"});
  players_->register_instance(own);
  players_->register_instance(other);

  EXPECT_EQ(ok("e2e_close_workspace", request({{"session_id", "unknown"}})), false);
  EXPECT_TRUE(std::filesystem::exists(paths_.preview_temp_dir / "clip.mp4"));
  EXPECT_EQ(players_->size(), 2u);
  EXPECT_EQ(active_->active_session_id(), id);

  EXPECT_EQ(ok("e2e_close_workspace", request({{"session_id", id}})), true);
  EXPECT_FALSE(sessions_->get_session(id));
  EXPECT_FALSE(active_->active_session_id());
  EXPECT_FALSE(std::filesystem::exists(paths_.preview_temp_dir));
  EXPECT_EQ(players_->size(), 1u);
  EXPECT_TRUE(players_->get("p2"));
  EXPECT_EQ(ok("e2e_close_workspace", request({{"session_id", id}})), false);
}

// Takes a saved vault and an in-memory one through the same two commands: the first is refused a
// label and answers false to promote, the second accepts both and is then found in the keyring.
TEST_F(WorkspaceCommands, LabelAndPromoteRefuseAPersistedVaultAndSaveAnEphemeralOne) {
  const Json opened = open("pw");
  const std::string persisted = opened["session_id"];
  // This vault was saved by the open command itself, so its session has no in-memory entry to
  // label.
  EXPECT_EQ(error("e2e_set_workspace_label", request({{"session_id", persisted}, {"label", "x"}})),
            "label can only be set on a freshly opened vault before its first save");
  EXPECT_EQ(ok("e2e_promote_workspace", request({{"session_id", persisted}})), false);

  // A vault that exists only in memory, as the unsaved open makes it.
  auto unlock = e2e_vault::open_workspace(keyring(), "in-memory");
  // If the password had matched a saved vault, there would be nothing to promote, so the test
  // stops here unless the vault is new.
  ASSERT_TRUE(unlock);
  ASSERT_TRUE(unlock->is_new);
  // Session and id are taken from `unlock` before it is moved into the in-memory store below; the
  // order cannot be swapped.
  auto session = sessions_->open_session(unlock->vault_id, 1, 1800, unlock->vault_key);
  ASSERT_TRUE(session);
  const std::string vault_id = unlock->vault_id;
  ephemeral_->insert(session->id, e2e_vault::ephemeral_vault_from(std::move(*unlock)));

  EXPECT_EQ(ok("e2e_set_workspace_label", request({{"session_id", session->id}, {"label", " Trips "}})), nullptr);
  EXPECT_EQ(ok("e2e_promote_workspace", request({{"session_id", session->id}})), true);
  EXPECT_FALSE(e2e_vault::has_ephemeral_vault(*ephemeral_, session->id));
  EXPECT_EQ(ok("e2e_promote_workspace", request({{"session_id", session->id}})), false);

  // Saved with the label as sent, and it opens by its password now.
  const Json reopened = open("in-memory");
  EXPECT_EQ(reopened["vault_id"], vault_id);
  // The surrounding spaces are still there: the label is stored as sent, without trimming.
  EXPECT_EQ(reopened["label"], " Trips ");
  EXPECT_EQ(reopened["is_new"], false);
}

// Each refusal must name the first check that fails and leave the file alone; a valid change then
// moves one vault onto a password that another already uses.
TEST_F(WorkspaceCommands, ChangePasswordChecksInOrderAndReportsACollision) {
  test::add_vault(keyring(), "v-a", 0x11, "alpha", 10);
  test::add_vault(keyring(), "v-b", 0x22, "beta", 20);
  struct Case {
    Json body;
    std::string error;
  };
  // The rows fix the order of the checks. The first has both a blank vault id and an empty new
  // password, and the id is the one reported. In the last, "beta" does open a vault, but not the
  // one named, so it does not count as the current password.
  const std::vector<Case> refused = {
      {{{"current_password", "alpha"}, {"new_password", ""}, {"vault_id", "  "}}, "vault_id is required"},
      {{{"current_password", "alpha"}, {"new_password", ""}, {"vault_id", "v-a"}}, "new_password is required"},
      {{{"current_password", "alpha"}, {"new_password", "alpha"}, {"vault_id", "v-a"}},
       "new password must differ from the current password"},
      {{{"current_password", "beta"}, {"new_password", "gamma"}, {"vault_id", "v-a"}}, "current password is incorrect"},
  };
  const auto before = file_bytes(keyring());
  for (const auto& c : refused) EXPECT_EQ(error("e2e_change_workspace_password", request(c.body)), c.error);
  EXPECT_EQ(file_bytes(keyring()), before);

  // The same-text check comes before the keyring is read.
  std::filesystem::rename(keyring(), dir_ / "aside.bin");
  EXPECT_EQ(error("e2e_change_workspace_password",
                  request({{"current_password", "x"}, {"new_password", "x"}, {"vault_id", "v-a"}})),
            "new password must differ from the current password");
  std::filesystem::rename(dir_ / "aside.bin", keyring());

  const Json changed = ok("e2e_change_workspace_password",
                          request({{"current_password", "alpha"}, {"new_password", "beta"}, {"vault_id", "v-a"}}));
  // Comparing the dumped text checks key order as well. The vault added first is in slot 0, and
  // the collision is true because "beta" already opens v-b.
  EXPECT_EQ(changed.dump(), R"({"vault_id":"v-a","target_slot":0,"password_collides_existing":true})");
  // "beta" now opens both vaults; "alpha" opens nothing of theirs.
  const Json both = open("beta");
  // v-b was created at 20 and v-a at 10, so the newer v-b is opened and v-a is listed as older.
  EXPECT_EQ(both["vault_id"], "v-b");
  EXPECT_EQ(both["older_vault_ids"], Json::array({"v-a"}));
}

// A real library database and a recovery session filled from a real recovery bundle.
class DeleteWorkspace : public WorkspaceCommands {
 protected:
  void SetUp() override {
    WorkspaceCommands::SetUp();
    // The identity and clock belong to the process, not to the database, so they are reset before
    // each test sets up its own library.
    media_lib::test_hooks::reset_process_identity_and_clock();
    auto db = media_lib::setup_database({dir_ / "data.db", dir_ / "installation.json", true,
                                         "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe"});
    // A fatal failure in SetUp keeps the test body from running, so the pointer is not used unset.
    ASSERT_TRUE(db) << db.error();
    database_ = *db;
    // The delete command takes the database from the managed states, so it must be registered
    // there before the command is called.
    states_->manage(database_);
  }

  // Writes a bundle of the vaults and opens it as the recovery session; answers its id.
  std::string import_bundle(const std::vector<std::tuple<std::string, uint8_t, uint64_t>>& vaults) {
    // The fill byte must match the one given to add_vault and add_item for the same vault: the key
    // made from it is what ties the vault's items to its recovery entry.
    std::vector<RecoveryEntry> entries;
    for (const auto& [id, fill, created] : vaults) {
      RecoveryEntry e;
      e.vault_id = id;
      e.vault_key_base64 = e2e_core::base64_encode(test::key_of(fill).span());
      e.created_at_ms = created;
      entries.push_back(std::move(e));
    }
    const auto data = dir_ / "bundle.kzrd";
    auto written = e2e_vault::write_recovery_bundle_data(entries, 1, data);
    EXPECT_TRUE(written) << (written ? "" : written.error());
    auto opened = e2e_vault::open_recovery_bundle(data, written->recovery_code);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    // The id is fixed, and replace() puts this session in place of an earlier one, so the latest
    // bundle is the one that counts.
    RecoverySession session{"rs-1", written->key_id, std::move(*opened), 1};
    recovery_->replace(std::move(session));
    return "rs-1";
  }

  // Inserts a row directly, without a media file. `trashed` and `deleted` set two independent
  // columns: a trash time, and the revision stamp of a final deletion.
  void add_item(uint8_t key_fill, bool trashed, bool deleted) {
    // The row carries a tag derived from the key and no vault id, so an item belongs to whichever
    // vault has that key.
    const auto tag = e2e_core::scope_tag_for_key(test::key_of(key_fill).span());
    auto done = database_->with_connection([&](sqlite::Connection& c) -> sqlite::Result<void> {
      auto stmt = c.prepare(
          "INSERT INTO assets (uuid, imported_at_ms, revision_hlc, revision_actor_id, created_at_ms, updated_at_ms, "
          "scope_tag, trashed_at_ms, deleted_hlc) VALUES (?, 1, ?, ?, 1, 1, ?, ?, ?)");
      if (!stmt) return std::unexpected(stmt.error());
      const auto& actor = media_lib::local_installation_id();
      (void)stmt->bind(1, util_uuid());
      (void)stmt->bind(2, media_lib::format_revision_hlc(1, 0, actor));
      (void)stmt->bind(3, actor);
      (void)stmt->bind_blob(4, tag);
      (void)stmt->bind(5, trashed ? std::optional<int64_t>(5) : std::nullopt);
      (void)stmt->bind(6, deleted ? std::optional<std::string>(media_lib::format_revision_hlc(2, 0, actor))
                                  : std::nullopt);
      return stmt->run();
    });
    ASSERT_TRUE(done) << done.error().message;
  }
  // Gives each row its own uuid from a counter that runs on across tests: the first call ends in
  // 000000000001, the next in 000000000002.
  static std::string util_uuid() {
    static int n = 0;
    return "00000000-0000-4000-8000-" + fmt::format("{:012d}", ++n);
  }
  // For deletions that must succeed; refusals go through error() instead.
  Json del(const std::string& session, const std::string& vault) {
    return ok("e2e_delete_workspace", request({{"session_id", session}, {"vault_id", vault}}));
  }

  std::shared_ptr<media_lib::Database> database_;
};

// Walks through the refusals in the order the command checks them: no recovery session, a wrong
// session id, a vault missing from the files, and last a vault that still holds items.
TEST_F(DeleteWorkspace, RefusesWithoutProofOrWhileTheVaultHoldsItems) {
  EXPECT_EQ(error("e2e_delete_workspace", request({{"session_id", "rs-1"}, {"vault_id", "v-a"}})),
            "no active recovery session; import your recovery files first");
  // A session now exists, yet a request with another id gets the same message as when there was
  // none.
  const std::string rs = import_bundle({{"v-a", 0x11, 10}});
  EXPECT_EQ(error("e2e_delete_workspace", request({{"session_id", "other"}, {"vault_id", "v-a"}})),
            "no active recovery session; import your recovery files first");
  EXPECT_EQ(error("e2e_delete_workspace", request({{"session_id", rs}, {"vault_id", "v-z"}})),
            "vault v-z is not in the imported recovery files");

  test::add_vault(keyring(), "v-a", 0x11, "alpha", 10);
  add_item(0x11, /*trashed=*/true, /*deleted=*/false);  // in the app trash: still the vault's
  add_item(0x11, false, /*deleted=*/true);              // gone for good: not counted
  add_item(0x22, false, false);                         // another vault's
  const auto before = file_bytes(keyring());
  // Three rows exist, but the message says 1: only the trashed item counts for this vault.
  EXPECT_EQ(error("e2e_delete_workspace", request({{"session_id", rs}, {"vault_id", "v-a"}})),
            "This vault still holds 1 encrypted file(s). Decrypt them out or delete them first, then remove the vault.");
  EXPECT_EQ(file_bytes(keyring()), before);
}

// Deletes one vault that has a slot and one that has none, and follows both through the answer,
// the keyring and the ledger.
TEST_F(DeleteWorkspace, ReleasesTheSlotForTheNextVaultAndForgetsTheVault) {
  const std::size_t slot_a = test::add_vault(keyring(), "v-a", 0x11, "alpha", 100);
  test::add_vault(keyring(), "v-b", 0x22, "beta", 200);
  // The ledger is filled directly. v-old needs no slot in the keyring, since marking works on
  // ledger entries alone.
  remember_vault(keychain(), "v-old", 50);
  remember_vault(keychain(), "v-a", 100);
  remember_vault(keychain(), "v-b", 200);
  const std::string rs = import_bundle({{"v-a", 0x11, 100}, {"v-gone", 0x33, 150}});

  const Json released = del(rs, "v-a");
  // Doubled braces stand for single ones in fmt, so slot 0 would give
  // {"vault_id":"v-a","released_slot":0}.
  EXPECT_EQ(released.dump(), fmt::format(R"({{"vault_id":"v-a","released_slot":{}}})", slot_a));
  auto k = read_keyring();
  // Two separate traces of the vault are checked: its id can no longer be found, and the claim bit
  // of its slot is cleared.
  EXPECT_FALSE(e2e_vault::find_slot_for_vault(k, "v-a"));
  EXPECT_FALSE(e2e_vault::is_slot_claimed(k.claimed_bitmap, slot_a));
  // Older vaults' backups held the deleted one: they are marked changed; the vault is forgotten.
  std::map<std::string, LedgerListEntry> ledger;
  for (const auto& e : list_vault_ledger(keychain())) ledger[e.vault_id] = e;
  EXPECT_FALSE(ledger.contains("v-a"));
  // The deleted vault dates from 100. v-old from 50 is no younger, so it is marked; v-b from 200
  // came later and keeps 0.
  EXPECT_GT(ledger.at("v-old").scope_changed_at_ms, 0u);
  EXPECT_EQ(ledger.at("v-b").scope_changed_at_ms, 0u);

  // The wiped slot is the first candidate for the next new vault; the old password opens nothing.
  const Json next = open("alpha");
  EXPECT_EQ(next["is_new"], true);
  // v-b still holds its own slot, so landing in slot_a shows that the released slot is used again.
  EXPECT_EQ(e2e_vault::find_slot_for_vault(read_keyring(), next["vault_id"].get<std::string>()), slot_a);

  // A vault without a slot here: nothing to release, still forgotten.
  remember_vault(keychain(), "v-gone", 150);
  const auto before = file_bytes(keyring());
  EXPECT_EQ(del(rs, "v-gone").dump(), R"({"vault_id":"v-gone","released_slot":null})");
  EXPECT_EQ(file_bytes(keyring()), before);
  for (const auto& e : list_vault_ledger(keychain())) EXPECT_NE(e.vault_id, "v-gone");
  // The recovery session stays for further vaults.
  EXPECT_FALSE(recovery_->empty());
}

// Two processes creating and opening vaults on one keyring at once: every vault keeps its slot.
TEST_F(WorkspaceCommands, TwoProcessesCreatingVaultsAtOnceLoseNoSlot) {
  // Eight vaults in all, well below the sixteen that fill a keyring, so a failed open cannot be
  // blamed on a lack of slots.
  constexpr int kPerProcess = 4;
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    // After the fork each child has its own copy of the fixture's memory, sessions included. What
    // they share is the keyring on disk, which is the point of the test.
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      // Failures are counted and returned as the exit code, because expectations recorded in a
      // child do not reach the parent. The child leaves through _exit so that it does not run the
      // fixture's teardown or the remaining tests itself.
      int failures = 0;
      for (int i = 0; i < kPerProcess; ++i) {
        // The passwords differ across both processes, from p0-0 to p1-3, so each call has to
        // create a vault and claim a slot.
        auto answer = call("e2e_open_workspace", request({{"password", fmt::format("p{}-{}", p, i)}}));
        if (!answer.ok) ++failures;
      }
      ::_exit(failures == 0 && !::testing::Test::HasFailure() ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so WIFEXITED is tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // If one process wrote back a keyring it had read before the other's change, a slot would be
  // lost and the count would fall below 8.
  EXPECT_EQ(e2e_vault::claimed_count(read_keyring().claimed_bitmap), 2u * kPerProcess);
  // The count alone does not show that the slots are intact: each password must still open a vault
  // instead of creating one.
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kPerProcess; ++i) EXPECT_EQ(open(fmt::format("p{}-{}", p, i))["is_new"], false);
  }
}

}  // namespace
}  // namespace kz::e2e
