/*
 * Tests the session store against a clock that moves only when a test sets it, so expiry can be
 * checked to the millisecond. Further tests cover the scope tag, the stop when no configuration is
 * installed, and the rule that the first installed reporter or configuration stays. Those last two
 * settings belong to the whole process and cannot be undone, so what ran earlier in the same
 * process matters to them.
 */
#include "e2e-core/session.hpp"

#include <atomic>
#include <cctype>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e-core/reporter.hpp"
#include "test_support.hpp"
#include "util-common/id.hpp"

namespace kz::e2e_core {
namespace {

using testing::test_key;

class SessionTest : public ::testing::Test {
 protected:
  // Runs before every test of the fixture; repeating it does no harm because only the first
  // installation takes effect.
  void SetUp() override { testing::install_app_config(); }
  std::atomic<uint64_t> now_{1'000'000};
  // The clock reads now_ through this, so now_ is declared first and outlives the store.
  SessionStore store_{[this] { return now_.load(); }};
};

TEST_F(SessionTest, ExpiresExactlyAtTheLifetime) {
  auto s = store_.open_session("vault-a", 1, 1800, test_key(1));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id.size(), 36u);
  // In the 8-4-4-4-12 text form, index 14 is the first character of the third group, which carries
  // the version.
  EXPECT_EQ(s->id[14], '4');  // UUID version 4
  EXPECT_EQ(s->expires_at_ms, 1'000'000 + 1'800'000u);
  EXPECT_EQ(s->protocol_version, 1u);
  // One millisecond before the end of 1800 s the session must still answer; at the full 1,800,000
  // ms it must not.
  now_ = 1'000'000 + 1'799'999;
  auto live = store_.get_session(s->id);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->vault_key.span()[0], 1);
  now_ = 1'000'000 + 1'800'000;
  EXPECT_FALSE(store_.get_session(s->id));
  EXPECT_EQ(store_.size(), 0u);  // removed from the map by the lookup
}

TEST_F(SessionTest, LiveViewsSkipExpiredEntries) {
  auto a1 = store_.open_session("vault-a", 1, 1800, test_key(1));
  auto a2 = store_.open_session("vault-a", 1, 1800, test_key(1));
  auto b = store_.open_session("vault-b", 1, 10, test_key(2));
  EXPECT_EQ(store_.list_live_sessions().size(), 3u);
  EXPECT_EQ(store_.active_vault_ids(), (std::set<std::string>{"vault-a", "vault-b"}));
  // Lands exactly on the expiry of the 10 s session, 1,010,000, while the two others last until
  // 2,800,000.
  now_ += 10'000;
  EXPECT_EQ(store_.active_vault_ids(), (std::set<std::string>{"vault-a"}));  // b expired, still in the map
  EXPECT_EQ(store_.size(), 3u);
  EXPECT_EQ(store_.list_live_sessions().size(), 2u);
  EXPECT_EQ(store_.list_sessions().size(), 3u);  // the lock-all path sees expired entries too
  EXPECT_EQ(store_.reap_expired_session_ids(), std::vector<std::string>{b->id});
  // The reap above already took the only expired entry, so a second pass finds none.
  EXPECT_EQ(store_.reap_expired_sessions(), 0u);
  EXPECT_FALSE(store_.close_session("unknown"));
  EXPECT_TRUE(store_.close_session(a1->id));
  EXPECT_FALSE(store_.close_session(a1->id));
  // Only a2 is left by now: b was reaped and a1 closed.
  EXPECT_EQ(store_.close_all_sessions(), 1u);
  EXPECT_EQ(store_.close_all_sessions(), 0u);
  EXPECT_FALSE(store_.get_session(a2->id));
  (void)b;
}

// Sessions are held under a digest of their id; only the exact id reaches one.
TEST_F(SessionTest, OnlyTheExactIdReachesASession) {
  auto s = store_.open_session("vault-a", 1, 1800, test_key(3));
  ASSERT_TRUE(s);
  const std::string& id = s->id;
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string last = id;
  // Picks a digit that differs from the present one, so the guess is guaranteed to be wrong in
  // just that character.
  last.back() = last.back() == '0' ? '1' : '0';
  std::string first = id;
  first.front() = first.front() == '0' ? '1' : '0';
  // Near misses in length, at either end, in case and in padding, plus the map key itself: a given
  // id is hashed before the search, so knowing a stored digest does not open its session.
  const std::string near[] = {"", id.substr(0, id.size() - 1), id + "0", last, first, upper, " " + id,
                              std::string(id.size(), '\0'), session_lookup_key(id)};
  for (const std::string& guess : near) {
    EXPECT_FALSE(store_.get_session(guess)) << guess;
    EXPECT_FALSE(store_.close_session(guess)) << guess;
  }
  // A failed lookup or close must also leave the real entry alone.
  EXPECT_EQ(store_.size(), 1u);
  auto other = store_.open_session("vault-b", 1, 1800, test_key(4));
  ASSERT_TRUE(other);
  EXPECT_EQ(store_.get_session(id)->vault_id, "vault-a");
  EXPECT_EQ(store_.get_session(other->id)->vault_id, "vault-b");
  // The listings answer the ids themselves, in id order.
  const auto listed = store_.list_sessions();
  ASSERT_EQ(listed.size(), 2u);
  // Ids are random, so the test can demand ascending order but not which session comes first.
  EXPECT_LT(listed[0].first, listed[1].first);
  EXPECT_TRUE(listed[0].first == id || listed[1].first == id);
  const auto live = store_.list_live_sessions();
  ASSERT_EQ(live.size(), 2u);
  // Both listings sort by id, so with nothing expired they must agree on the first entry.
  EXPECT_EQ(live[0].id, listed[0].first);
  EXPECT_TRUE(store_.close_session(id));
  EXPECT_FALSE(store_.get_session(id));
  EXPECT_EQ(store_.get_session(other->id)->vault_id, "vault-b");
}

TEST_F(SessionTest, CopiesKeepTheirOwnKeyAfterClose) {
  auto s = store_.open_session("vault-a", 1, 1800, test_key(7));
  ASSERT_TRUE(s);
  VaultSession copy = *store_.get_session(s->id);
  // Removes the store's entry with its key; the copy must still hold all 32 bytes of its own.
  store_.close_session(s->id);
  EXPECT_EQ(copy.vault_key.size(), 32u);
  EXPECT_EQ(copy.vault_key.span()[31], 7);
}

TEST_F(SessionTest, ScopeTagIsStableHmacPrefix) {
  const auto key = test_key(0x11);
  const auto tag = scope_tag_for_key(key);
  // The configured tag length of 16 is shorter than the 32-byte HMAC, so this covers the truncated
  // case.
  ASSERT_EQ(tag.size(), 16u);
  EXPECT_EQ(tag, scope_tag_for_key(test_key(0x11)));
  EXPECT_NE(tag, scope_tag_for_key(test_key(0x12)));
  const auto mac = hmac_sha256(key, as_bytes("aagl-bimxv-w3"));
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), mac.begin()));
  // Fixed value across runs and processes (independently computed with Python's hmac module).
  EXPECT_EQ(util::hex_encode(tag), "34bee422e50f722d6fabb57e34d5bb13");
}

TEST(ConfigDeathTest, CoreOperationBeforeInstallStops) {
  // This style runs the test binary anew for the child process, so a configuration installed by an
  // earlier test does not carry over and hide the stop.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // A fresh process: nothing installed yet.
        (void)metadata_aad("v", "f");
      },
      "e2e_core::install_config");
}

TEST(ReporterTest, FirstInstallationWinsAndReportsArrive) {
  struct Recorder : OpReporter {
    std::vector<E2eOperationReport> seen;
    void report_e2e_operation(const E2eOperationReport& r) override { seen.push_back(r); }
  };
  // Must come before the first install, as there is no way to uninstall a reporter afterwards. The
  // size check of 1 below shows that this report was not kept for later delivery.
  report_operation({"vault_password_changed", "success", {}, {}, {}, {}});  // none installed: dropped
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  // Expects true, which holds only while no other test in this process installs a reporter
  // earlier.
  EXPECT_TRUE(install_op_reporter(first));
  EXPECT_FALSE(install_op_reporter(second));
  report_operation({"vault_password_changed", "success", "vault-a", {}, {}, {}});
  ASSERT_EQ(first->seen.size(), 1u);
  EXPECT_EQ(first->seen[0].vault_id, "vault-a");
  EXPECT_TRUE(second->seen.empty());
}

TEST(ConfigTest, FirstInstallationWins) {
  // Makes sure a configuration is in place even when this test runs alone, so the install below is
  // always a second one and has to be refused.
  testing::install_app_config();
  CoreConfig other = testing::app_config();
  other.session_ttl_secs = 5;
  other.scope_label = "other";
  EXPECT_FALSE(install_config(other));
  EXPECT_EQ(core_config().session_ttl_secs, 1800u);
  EXPECT_EQ(core_config().scope_label, "aagl-bimxv-w3");
  const auto d = protocol_descriptor();
  EXPECT_EQ(d.version, 1u);
  EXPECT_EQ(d.name, "kelmo-e2e-v1");
  EXPECT_EQ(d.kdf, "PBKDF2-SHA256");
  EXPECT_EQ(d.cipher, "AES-256-GCM");
  EXPECT_EQ(d.file_header_version, 2u);
  EXPECT_EQ(d.keyring_version, 1u);
  // The ordered type keeps insertion order, so the comparison below fixes the order of the fields
  // as well as their values.
  nlohmann::ordered_json j;
  to_json(j, d);
  EXPECT_EQ(j.dump(), R"({"version":1,"name":"kelmo-e2e-v1","kdf":"PBKDF2-SHA256","cipher":"AES-256-GCM",)"
                      R"("file_header_version":2,"keyring_version":1})");
}

}  // namespace
}  // namespace kz::e2e_core
