/*
 * Tests the JSON form of one audit event and the reader that walks the log backwards. The reader
 * tests write files of their own in a temporary folder, without `append_audit_event`, so they can
 * contain torn, foreign and blank lines. Results are compared by time stamp, which stands for the
 * order of the lines in the file.
 */
#include "monitoring/audit_log.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test-support/env.hpp"

namespace kz::monitoring {
namespace {

using kz::testing::TempDir;

// The text has no newline, so each test decides how its lines end.
std::string line(uint64_t ts, const std::string& kind) {
  AuditEvent e;
  e.timestamp_ms = ts;
  e.event_type = kind;
  e.status = "success";
  return audit_event_json(e);
}

TEST(AuditLine, RoundTripsAndKeepsKeyOrder) {
  // The values follow the member order of `AuditEvent`; the negative `media_id` shows that the
  // sign survives.
  AuditEvent e{12, "media_moved", "failure", "v1", -3, "$HOME/a", "/b", "no space"};
  const std::string text = audit_event_json(e);
  EXPECT_EQ(text,
            R"({"timestamp_ms":12,"event_type":"media_moved","status":"failure","vault_id":"v1","media_id":-3,)"
            R"("source_path":"$HOME/a","target_path":"/b","message":"no space"})");
  EXPECT_EQ(parse_audit_line(text), e);
  auto sparse = parse_audit_line(R"({"timestamp_ms":1,"event_type":"k","status":"started"})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->vault_id, std::nullopt);
  // In turn: a required key is missing, a time stamp is text, an optional member has the wrong
  // type, the JSON is not an object, the JSON is cut off.
  for (const char* bad : {R"({"event_type":"k","status":"s"})", R"({"timestamp_ms":"1","event_type":"k","status":"s"})",
                          R"({"timestamp_ms":1,"event_type":"k","status":"s","media_id":"x"})", "[1]", "{"}) {
    EXPECT_FALSE(parse_audit_line(bad)) << bad;
  }
}

// The reader over a table of files: torn last lines, garbage, CRLF, blanks, no file.
TEST(AuditReader, SkipsAndCountsWhatDoesNotParse) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<size_t> limit;
    std::vector<uint64_t> want;  // time stamps, newest first
    size_t skipped;
  };
  const std::string a = line(1, "a"), b = line(2, "b"), c = line(3, "c");
  // The torn line is cut to 20 characters, {"timestamp_ms":3,"e, and counts as one skipped. In the
  // last case the limit of 2 is met by `b` and `a` before "junk" is reached, so nothing is
  // counted.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, std::nullopt, {}, 0},
      {"empty", "", std::nullopt, {}, 0},
      {"plain", a + "\n" + b + "\n" + c + "\n", std::nullopt, {3, 2, 1}, 0},
      {"limit", a + "\n" + b + "\n" + c + "\n", 2, {3, 2}, 0},
      {"torn last line", a + "\n" + b + "\n" + c.substr(0, 20), std::nullopt, {2, 1}, 1},
      {"no final newline", a + "\n" + b, std::nullopt, {2, 1}, 0},
      {"garbage in the middle", a + "\nnot json at all\n\x01\x02\n" + b + "\n", std::nullopt, {2, 1}, 2},
      {"crlf and blanks", a + "\r\n\r\n   \n" + b + "\r\n\n", std::nullopt, {2, 1}, 0},
      {"limit stops before the garbage", "junk\n" + a + "\n" + b + "\n", 2, {2, 1}, 0},
  };
  for (const auto& t : cases) {
    TempDir dir;
    const auto file = audit_log_path(dir.path());
    // Without content no file is created, while "" creates an empty one; both must read as an
    // empty log.
    if (t.content) std::ofstream(file, std::ios::binary) << *t.content;
    auto read = read_audit_log(file, t.limit);
    ASSERT_TRUE(read) << t.name << ": " << read.error();
    std::vector<uint64_t> got;
    for (const auto& e : read->events) got.push_back(e.timestamp_ms);
    EXPECT_EQ(got, t.want) << t.name;
    EXPECT_EQ(read->skipped, t.skipped) << t.name;
  }
}

TEST(AuditReader, ReadsNewestFirstAcrossBlockBoundaries) {
  TempDir dir;
  const auto file = audit_log_path(dir.path());
  {
    std::ofstream out(file, std::ios::binary);
    // Each line has at least 146 bytes, so the file exceeds 700,000 bytes and spans more than ten
    // blocks. The path length varies from 0 to 96, so the block boundaries cut lines at different
    // places.
    for (uint64_t i = 0; i < 5000; ++i) {
      AuditEvent e{i, "media_trashed", "success", std::nullopt, static_cast<int64_t>(i), std::string(i % 97, 'p'),
                   std::nullopt, std::nullopt};
      out << audit_event_json(e) << "\n";
    }
  }
  auto all = read_audit_log(file);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->events.size(), 5000u);
  for (uint64_t i = 0; i < 5000; ++i) ASSERT_EQ(all->events[i].timestamp_ms, 4999 - i);
  auto few = read_audit_log(file, 3);
  ASSERT_TRUE(few);
  ASSERT_EQ(few->events.size(), 3u);
  // The three newest are 4999, 4998 and 4997, so the oldest of them is last.
  EXPECT_EQ(few->events[2].timestamp_ms, 4997u);
}

TEST(AuditReader, AFolderInPlaceOfTheFileIsAReadError) {
  TempDir dir;
  std::filesystem::create_directories(audit_log_path(dir.path()));
  auto read = read_audit_log(audit_log_path(dir.path()));
  ASSERT_FALSE(read);
  // `rfind` from position 0 tests for a prefix; the rest is the system's own wording and is not
  // compared.
  EXPECT_EQ(read.error().rfind("failed to read audit log: ", 0), 0u) << read.error();
}

}  // namespace
}  // namespace kz::monitoring
