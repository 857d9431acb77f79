/*
 * Reads the system clock in milliseconds and turns timestamps into calendar text without the C
 * library's date formatting. The clock functions share try_now_ms and differ in how they answer a
 * clock before the epoch: an error, 0, an abort, or a warning and 0. The formatters share split,
 * which shifts by the offset and yields the calendar fields, so they differ just in layout.
 */
#include "util-common/time.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace kz::util {
namespace {

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
  unsigned hour;
  unsigned minute;
  unsigned second;
  unsigned millis;
  unsigned weekday;  // 0 = Thu (1970-01-01), ... 6 = Wed
};

// Rounds toward minus infinity where C++ division rounds toward zero: -1 / 1000 gives -1, not 0.
// With floor_mod giving 999, times before 1970 keep fields that count forward.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
int64_t floor_mod(int64_t a, int64_t b) {
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

Civil split(int64_t ms, int32_t offset_secs) {
  // The offset is whole seconds, so it is added after the split: ms + offset * 1000 would
  // overflow for timestamps near the ends of the range.
  Civil c{};
  c.millis = static_cast<unsigned>(floor_mod(ms, 1000));
  // For ms = -1 and no offset, secs is -1, days is -1 and sod is 86399: 23:59:59 on the day before
  // the epoch.
  const int64_t secs = floor_div(ms, 1000) + offset_secs;
  const int64_t days = floor_div(secs, 86400);
  const int64_t sod = floor_mod(secs, 86400);
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod % 3600 / 60);
  c.second = static_cast<unsigned>(sod % 60);
  c.weekday = static_cast<unsigned>(floor_mod(days, 7));
  // Proleptic Gregorian date of a day number, with eras of 400 years starting 0000-03-01.
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  // Day of the era, 0 to 146096. For 1970-01-01, z is 719468, era is 4 and doe is 135080.
  const int64_t doe = z - era * 146097;
  // The divisions take out the leap days so that 365 divides evenly into years; the example gives
  // year 369 of its era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // Day of a year that starts on March 1, which puts the leap day last; 306 in the example.
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on span 153 days, so this finds the month with March as 0; day 306
  // gives 10, January.
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year begun the March before, so they belong to the next calendar
  // year: 369 + 1600 + 1 = 1970.
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

std::string year_text(int64_t year) {
  char buf[32];
  // The sign is written apart from the padding, so -5 gives "-0005"; padding the signed number
  // would give "-005".
  std::snprintf(buf, sizeof buf, year < 0 ? "-%04lld" : "%04lld",
                static_cast<long long>(year < 0 ? -year : year));
  return buf;
}

}  // namespace

std::string ClockError::text() const {
  return "system clock is " + std::to_string(before_epoch_ms) + " ms before the Unix epoch";
}

std::expected<uint64_t, ClockError> try_now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  const auto ns = duration_cast<nanoseconds>(since).count();
  // The division drops part milliseconds, so a clock less than 1 ms before the epoch is still an
  // error, with before_epoch_ms 0.
  if (ns < 0) return std::unexpected(ClockError{static_cast<uint64_t>(-(ns / 1'000'000))});
  const uint64_t secs = static_cast<uint64_t>(ns) / 1'000'000'000u;
  const uint64_t sub = static_cast<uint64_t>(ns) % 1'000'000'000u;
  return secs * 1000u + sub / 1'000'000u;
}

uint64_t now_ms() { return try_now_ms().value_or(0); }

uint64_t now_ms_checked() {
  auto r = try_now_ms();
  if (!r) {
    std::fprintf(stderr, "time went backwards: %s\n", r.error().text().c_str());
    std::abort();
  }
  return *r;
}

uint64_t now_ms_or_warn() {
  auto r = try_now_ms();
  if (!r) {
    std::fprintf(stderr, "[WARN] System time went backwards! Error: %s. Using fallback: 0\n",
                 r.error().text().c_str());
    return 0;
  }
  return *r;
}

int32_t local_utc_offset_secs() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // When the conversion fails, the offset is 0, the same as for UTC.
  if (::localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

std::string format_datetime_ms(int64_t ms, int32_t offset_secs) {
  const Civil c = split(ms, offset_secs);
  // Years within the int64_t millisecond range have at most nine digits and a sign, so the text
  // fits.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s-%02u-%02u %02u:%02u:%02u.%03u", year_text(c.year).c_str(), c.month, c.day,
                c.hour, c.minute, c.second, c.millis);
  return buf;
}

std::string format_file_timestamp(int64_t ms, int32_t offset_secs) {
  const Civil c = split(ms, offset_secs);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s-%02u-%02u_%02u-%02u-%02u", year_text(c.year).c_str(), c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

std::string format_http_date(int64_t ms) {
  // Starts with Thu because weekday 0 is the weekday of 1970-01-01.
  static constexpr const char* kWeekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Civil c = split(ms, 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %s %02u:%02u:%02u GMT", kWeekdays[c.weekday], c.day,
                kMonths[c.month - 1], year_text(c.year).c_str(), c.hour, c.minute, c.second);
  return buf;
}

}  // namespace kz::util
