/*
 * Checks the revision stamps that order edits, the clock that issues them and the process-wide
 * identity they are issued for. A stamp is zero-padded milliseconds, a zero-padded counter and the
 * start of an id, so comparing stamps as text compares time first and counter second. The clock
 * tests feed RevisionClock a controlled time and mix next() with observe(). The identity tests
 * share process-wide state, so they reset it through test_hooks before relying on it.
 */
#include "media_lib/sync/revision.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace kz::media_lib {
namespace {

constexpr std::string_view kId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

TEST(RevisionTest, StampTextHasTheFixedWidths) {
  EXPECT_EQ(format_revision_hlc(1700000000123, 7, kId), "1700000000123-00007-0a1b2c3d");
  EXPECT_EQ(format_revision_hlc(5, 0, kId), "0000000000005-00000-0a1b2c3d");
  EXPECT_EQ(format_revision_hlc(5, 0, kId).size(), 28u);
  // A short id gives a short prefix; a large counter keeps all its digits.
  EXPECT_EQ(format_revision_hlc(5, 0, "ab-1"), "0000000000005-00000-ab-1");
  // At 29 characters this text would sort before 0000000000005-99999, since '1' is below '9'; the
  // clock tests therefore expect no issued counter above 99999.
  EXPECT_EQ(format_revision_hlc(5, 123456, kId), "0000000000005-123456-0a1b2c3d");
}

TEST(RevisionTest, ParsesTheFirstTwoPieces) {
  struct Case {
    std::string_view text;
    bool ok;
    int64_t ms;
    uint32_t counter;
  };
  // Pieces after the counter are ignored and the id may be missing, but both numbers must be
  // present and purely digits. 4294967296 is 2^32, one more than uint32_t holds.
  const Case cases[] = {
      {"1700000000123-00007-0a1b2c3d", true, 1700000000123, 7},
      {"12-3", true, 12, 3},
      {"12-3-x-y", true, 12, 3},
      {"", false, 0, 0},
      {"1700000000123", false, 0, 0},
      {"abc-00001-x", false, 0, 0},
      {"12-x-y", false, 0, 0},
      {"12--y", false, 0, 0},
      {"-12-3", false, 0, 0},
      {"12-4294967296-x", false, 0, 0},  // counter beyond 32 bits
      {"12 -3", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parts = parse_revision_hlc(c.text);
    // ASSERT leaves the test on a mismatch, so the reads below never touch an empty result.
    ASSERT_EQ(parts.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(parts->ms, c.ms);
      EXPECT_EQ(parts->counter, c.counter);
    }
  }
}

// A scripted wall clock: every step of the table reads the next time, then issues or
// observes; the issued stamps must sort strictly increasing as text.
TEST(RevisionTest, ClockOrderAcrossTheTableOfEvents) {
  int64_t wall = 0;
  RevisionClock clock([&] { return wall; });
  struct Step {
    const char* what;
    int64_t wall;
    std::string_view observe;  // empty: issue a stamp
    std::string_view expect;   // the stamp issued (when issuing)
  };
  // All rows run against one clock, so an expectation depends on the rows above it. With the wall
  // an hour behind 1005 the clock stays at 1005 and counts up; after observing 2000 with counter
  // 42 it answers 2000 with 43; after 99999 it goes to 2001 with 0.
  const Step steps[] = {
      {"first stamp", 1000, "", "0000000001000-00000-0a1b2c3d"},
      {"same millisecond", 1000, "", "0000000001000-00001-0a1b2c3d"},
      {"time moves on", 1005, "", "0000000001005-00000-0a1b2c3d"},
      {"clock set back an hour", 1005 - 3600000, "", "0000000001005-00001-0a1b2c3d"},
      {"still behind", 1005 - 3600000, "", "0000000001005-00002-0a1b2c3d"},
      {"observe a later stamp", 1006, "0000000002000-00042-ffffffff", ""},
      {"after the observed stamp", 1006, "", "0000000002000-00043-0a1b2c3d"},
      {"observe an older stamp", 1006, "0000000001500-00099-ffffffff", ""},
      {"older stamps change nothing", 1006, "", "0000000002000-00044-0a1b2c3d"},
      {"observe an equal stamp", 1006, "0000000002000-00044-0a1b2c3d", ""},
      {"equal changes nothing", 1006, "", "0000000002000-00045-0a1b2c3d"},
      {"malformed", 1006, "not-a-stamp", ""},
      {"empty", 1006, "-", ""},
      {"malformed changes nothing", 1006, "", "0000000002000-00046-0a1b2c3d"},
      {"observe the counter's last value", 1006, "0000000002000-99999-ffffffff", ""},
      {"overflow moves to the next millisecond", 1006, "", "0000000002001-00000-0a1b2c3d"},
      {"observe a six-digit counter", 1006, "0000000002001-123456-ffffffff", ""},
      {"beyond five digits also moves on", 1006, "", "0000000002002-00000-0a1b2c3d"},
      {"wall clock passes", 5000, "", "0000000005000-00000-0a1b2c3d"},
  };
  std::string previous;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    wall = s.wall;
    // An empty observe field means issue, which is why the row for an empty stamp passes "-"
    // instead.
    if (!s.observe.empty()) {
      clock.observe(s.observe);
      continue;
    }
    Revision r = clock.next(kId);
    EXPECT_EQ(r.hlc, s.expect);
    EXPECT_EQ(r.actor_id, kId);
    EXPECT_GT(r.hlc, previous);
    previous = r.hlc;
  }
}

TEST(RevisionTest, ManyStampsInOneMillisecondKeepSortingAsText) {
  RevisionClock clock([] { return int64_t{1000}; });
  std::string previous;
  for (int i = 0; i < 250000; ++i) {
    Revision r = clock.next(kId);
    ASSERT_EQ(r.hlc.size(), 28u) << r.hlc;
    ASSERT_GT(r.hlc, previous);
    previous = std::move(r.hlc);
  }
  // A millisecond holds counters 0 to 99999. Of 250000 stamps, 100000 use 1000, 100000 use 1001
  // and the last 50000 use 1002, though the wall clock stands still.
  EXPECT_EQ(previous, "0000000001002-49999-0a1b2c3d");
}

// A stamp observed from a peer whose clock runs ahead raises the clock however far ahead it is:
// a local edit made after a merge must carry a later stamp than the merged row, or it would
// lose at the next merge.
TEST(RevisionTest, StampsAheadOfTheWallClockAreObservedHoweverFar) {
  const int64_t now = 1'700'000'000'000;
  struct Case {
    std::string name;
    int64_t observed_ms;
    uint32_t observed_counter;
    std::string expect;  // the next local stamp
  };
  const Case cases[] = {
      {"an hour ahead", now + 3'600'000, 3, format_revision_hlc(now + 3'600'000, 4, kId)},
      {"two days ahead", now + 2 * 86'400'000LL, 3, format_revision_hlc(now + 2 * 86'400'000LL, 4, kId)},
      {"year 2100", 4'102'444'800'000, 3, format_revision_hlc(4'102'444'800'000, 4, kId)},
      // A full counter still moves on to the next millisecond, never to six digits.
      {"year 2100, counter full", 4'102'444'800'000, kMaxRevisionCounter, format_revision_hlc(4'102'444'800'001, 0, kId)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RevisionClock clock([&] { return now; });
    // The prefix ffffffff sorts after 0a1b2c3d, so the local stamp can win only through a later
    // millisecond or a higher counter.
    const std::string merged = format_revision_hlc(c.observed_ms, c.observed_counter, "ffffffff");
    clock.observe(merged);
    const std::string local = clock.next(kId).hlc;
    EXPECT_EQ(local, c.expect);
    EXPECT_GT(local, merged);
    EXPECT_GT(clock.next(kId).hlc, local);
  }
}

TEST(RevisionTest, ConcurrentStampsAreUniqueAndIncreasingPerThread) {
  RevisionClock clock;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  // Sized before the threads start, and each thread appends to its own inner list, so the lists
  // need no lock; the threads contend only for the clock.
  std::vector<std::vector<std::string>> stamps(kThreads);
  {
    // jthread joins in its destructor, so leaving this block waits for the threads before the
    // stamps are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          if (i % 100 == 0) clock.observe("0000000000001-00000-x");  // harmless old stamp
          stamps[t].push_back(clock.next(kId).hlc);
        }
      });
    }
  }
  std::set<std::string> all;
  for (const auto& list : stamps) {
    // is_sorted accepts equal neighbours and adjacent_find rules them out; together they demand
    // strictly increasing stamps.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
    all.insert(list.begin(), list.end());
  }
  // A stamp issued twice, even to different threads, would leave fewer than 8 * 5000 = 40000
  // entries.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

// Hex digits in either case and hyphens pass, with no demand for UUID shape. The id is put between
// quotes in SQL text as it stands, so a quote must not get through.
TEST(LocalIdentityTest, ValidatesTheCharacterSet) {
  EXPECT_TRUE(is_valid_installation_id("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
  EXPECT_TRUE(is_valid_installation_id("ABCDEF-0123"));
  EXPECT_TRUE(is_valid_installation_id("-"));
  EXPECT_FALSE(is_valid_installation_id(""));
  EXPECT_FALSE(is_valid_installation_id("0a1b2c3g"));
  EXPECT_FALSE(is_valid_installation_id("0a1b'; DROP TABLE assets; --"));
  EXPECT_FALSE(is_valid_installation_id(" 0a1b"));
  EXPECT_FALSE(is_valid_installation_id("0a1b_2c"));
}

TEST(LocalIdentityTest, InstallsOnceAndBuildsItsSqlFragments) {
  test_hooks::reset_process_identity_and_clock();
  EXPECT_FALSE(installed_local_identity());
  EXPECT_FALSE(install_local_identity("not an id"));
  EXPECT_FALSE(installed_local_identity());

  ASSERT_TRUE(install_local_identity(kId));
  EXPECT_EQ(local_installation_id(), kId);
  EXPECT_EQ(local_installation_id_sql(), "'" + std::string(kId) + "'");
  EXPECT_EQ(folder_binding_join_sql(),
            "FROM folders c LEFT JOIN endpoint_bindings b ON b.endpoint_id = c.endpoint_id AND b.installation_id = '" +
                std::string(kId) + "'");
  EXPECT_TRUE(install_local_identity(kId));  // same id: nothing changes
  // Once an id is installed a different one is refused, even a valid one, and the first stays in
  // force.
  auto other = install_local_identity("0123");
  ASSERT_FALSE(other);
  EXPECT_EQ(local_installation_id(), kId);

  Revision r = next_revision();
  EXPECT_EQ(r.actor_id, kId);
  EXPECT_TRUE(r.hlc.ends_with("-0a1b2c3d"));
  observe_revision_hlc(format_revision_hlc(parse_revision_hlc(r.hlc)->ms + 10, 0, "x"));
  EXPECT_GT(next_revision().hlc, r.hlc);
  test_hooks::reset_process_identity_and_clock();
}

TEST(LocalIdentityDeathTest, UsingTheIdentityBeforeInstallStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second argument is a pattern that the dying process's stderr must match, so the message
  // has to name the missing install call.
  EXPECT_DEATH(
      {
        test_hooks::reset_process_identity_and_clock();
        (void)next_revision();
      },
      "local_identity::install");
}

}  // namespace
}  // namespace kz::media_lib
