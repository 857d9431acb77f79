/*
 * Checks the mapping from report to journal record by itself, then the reporter that uses it. The
 * first two tests only build records and look at their fields, so they write nothing to the
 * journal. The last one sends reports through the reporter and watches both the journal sink and
 * the captured log.
 */
#include "e2e/op_reporter.hpp"

#include <gtest/gtest.h>

#include "e2e/journal_capture.hpp"
#include "test-support/log_capture.hpp"

namespace kz::e2e {
namespace {

using test::journal;

TEST(OpReporterTest, KnownOperationsMapTheirStatus) {
  struct Case {
    std::string op;
    std::string status;
    std::string journal_status;
  };
  // Every known operation appears once, and the statuses run through each branch of the mapping.
  // The pairs are arbitrary, since the name and the status are mapped independently.
  const Case cases[] = {
      {"vault_password_changed", "success", "success"},
      {"recovery_package_rotated", "failure", "failure"},
      {"recovery_package_rotation_failed", "started", "started"},
      {"secret_storage_fallback", "warning", "warning"},
      {"secure_storage_migration", "done-ish", "other"},
      {"stale_recovery_package_import_override", "", "other"},
  };
  for (const auto& c : cases) {
    // The empty braces leave the optional members unset, and they must stay unset in the record.
    auto event = journal_event_for_report({c.op, c.status, {}, {}, {}, {}});
    ASSERT_TRUE(event) << c.op;
    EXPECT_EQ(event->kind, c.op);
    EXPECT_EQ(monitoring::journal_status_name(event->status), c.journal_status) << c.op;
    EXPECT_FALSE(event->vault_id);
    EXPECT_FALSE(event->media_id);
    EXPECT_FALSE(event->message);
  }
  // Near misses: a missing last letter, another case and an empty name show that no prefix or case
  // folding is accepted.
  for (const std::string op : {"vault_password_change", "VAULT_PASSWORD_CHANGED", "", "media_encrypted"}) {
    EXPECT_FALSE(journal_event_for_report({op, "success", {}, {}, {}, {}})) << op;
  }
}

TEST(OpReporterTest, OptionalMembersAreCopied) {
  auto event = journal_event_for_report({"secret_storage_fallback", "warning", "v-1", "/a", "/b", "42"});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->vault_id, "v-1");
  EXPECT_EQ(event->source_path, "/a");
  EXPECT_EQ(event->target_path, "/b");
  EXPECT_EQ(event->media_id, 42);
  // A media id that is not a number is left out rather than guessed.
  EXPECT_FALSE(journal_event_for_report({"secret_storage_fallback", "warning", {}, {}, {}, "x7"})->media_id);
}

TEST(OpReporterTest, ReportsReachTheJournalAndUnknownOnesOnlyTheLog) {
  auto& sink = journal();
  JournalOpReporter reporter;
  ::kz::testing::LogCapture log;
  reporter.report_e2e_operation({"vault_password_changed", "success", "vault-9", {}, {}, {}});
  const auto recorded = sink.of_kind("vault_password_changed");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].status, monitoring::JournalStatus::success());
  EXPECT_EQ(recorded[0].vault_id, "vault-9");

  // The sink already holds the record from above, so the size is compared before and after instead
  // of with zero.
  const size_t before = sink.size();
  reporter.report_e2e_operation({"teleported_vault", "success", "vault-9", {}, {}, {}});
  EXPECT_EQ(sink.size(), before);
  const auto warned = log.find(obs::Level::Warn, "e2e reported an operation this host does not know; dropped");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("e2e_op_unmapped"), std::string::npos);
  // The warning carries the unknown name, the only trace left of a dropped report.
  EXPECT_NE(warned[0].find("teleported_vault"), std::string::npos);
}

}  // namespace
}  // namespace kz::e2e
