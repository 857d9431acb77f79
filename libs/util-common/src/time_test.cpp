/*
 * Tests calendar text against fixed timestamps and the clock readers against the system clock. The
 * tables cover both sides of the epoch, leap-year edges, offsets that change the date and the ends
 * of the int64_t range. The time zone test changes the process environment and puts it back at the
 * end.
 */
#include "util-common/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace kz::util {
namespace {

// One instant and offset with both expected texts; the file stamp lacks the milliseconds and has
// no colons or spaces.
struct CalendarCase {
  int64_t ms;
  int32_t offset;
  const char* datetime;
  const char* file_stamp;
};

TEST(TimeTest, CalendarFormatsSplitWithFloorSemantics) {
  // -1 ms must fall in the last second of 1969 with 999 ms, which division toward zero would get
  // wrong. In the last row the offset of 5:30 carries 22:13:20 UTC into the next day.
  const CalendarCase cases[] = {
      {0, 0, "1970-01-01 00:00:00.000", "1970-01-01_00-00-00"},
      {-1, 0, "1969-12-31 23:59:59.999", "1969-12-31_23-59-59"},
      {0, 3600, "1970-01-01 01:00:00.000", "1970-01-01_01-00-00"},
      {0, -3600, "1969-12-31 23:00:00.000", "1969-12-31_23-00-00"},
      {1709622489123, 0, "2024-03-05 07:08:09.123", "2024-03-05_07-08-09"},
      {951782400000, 0, "2000-02-29 00:00:00.000", "2000-02-29_00-00-00"},
      {951868799999, 0, "2000-02-29 23:59:59.999", "2000-02-29_23-59-59"},
      // 1900 is not a leap year; 2100-03-01 follows 2100-02-28.
      {-2203891200000, 0, "1900-03-01 00:00:00.000", "1900-03-01_00-00-00"},
      {4107542400000, 0, "2100-03-01 00:00:00.000", "2100-03-01_00-00-00"},
      {-62135596800000, 0, "0001-01-01 00:00:00.000", "0001-01-01_00-00-00"},
      {1700000000000, 5 * 3600 + 1800, "2023-11-15 03:43:20.000", "2023-11-15_03-43-20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_datetime_ms(c.ms, c.offset), c.datetime) << c.ms << " " << c.offset;
    EXPECT_EQ(format_file_timestamp(c.ms, c.offset), c.file_stamp) << c.ms << " " << c.offset;
  }
}

// The whole timestamp range formats without overflow, offsets included.
TEST(TimeTest, CalendarFormatsAtTheEndsOfTheRange) {
  EXPECT_EQ(format_datetime_ms(INT64_MAX, 0), "292278994-08-17 07:12:55.807");
  // Adding the hour in milliseconds to INT64_MAX would overflow, so this passes just because the
  // offset is added to whole seconds.
  EXPECT_EQ(format_datetime_ms(INT64_MAX, 3600), "292278994-08-17 08:12:55.807");
  // The lower end with an offset further down; the milliseconds round down to 192 and the year
  // gets a minus sign.
  EXPECT_EQ(format_datetime_ms(INT64_MIN, -3600), "-292275055-05-16 15:47:04.192");
  EXPECT_EQ(format_file_timestamp(INT64_MAX, 3600), "292278994-08-17_08-12-55");
}

TEST(TimeTest, HttpDate) {
  // The -1 row needs a weekday before the epoch, Wed. In the row ending in 999 the milliseconds
  // are cut off, so the second stays 09.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400000, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {1709622489999, "Tue, 05 Mar 2024 07:08:09 GMT"},
      {1735689600000, "Wed, 01 Jan 2025 00:00:00 GMT"},
      {1733011200000, "Sun, 01 Dec 2024 00:00:00 GMT"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_http_date(ms), text) << ms;
}

TEST(TimeTest, ClockFunctionsAgreeWithSystemClock) {
  using namespace std::chrono;
  // The readings are bracketed by two direct ones, so no exact value is needed; a clock set back
  // in between would fail the test.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const uint64_t a = now_ms();
  const auto b = try_now_ms();
  const uint64_t c = now_ms_checked();
  const uint64_t d = now_ms_or_warn();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(b.has_value());
  for (uint64_t v : {a, *b, c, d}) {
    EXPECT_GE(v, static_cast<uint64_t>(before));
    EXPECT_LE(v, static_cast<uint64_t>(after));
  }
}

TEST(TimeTest, LocalOffsetFollowsTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // localtime_r need not look at TZ again by itself, hence the tzset after each change.
  EXPECT_EQ(local_utc_offset_secs(), 0);
  ::setenv("TZ", "XYZ-5:30", 1);  // POSIX form: 5h30 east of UTC, no daylight saving
  ::tzset();
  EXPECT_EQ(local_utc_offset_secs(), 5 * 3600 + 1800);
  // A variable that was not set is removed, since an empty TZ is not the same as none.
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace kz::util
