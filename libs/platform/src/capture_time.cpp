/*
 * Parses capture timestamps in EXIF or ISO form into milliseconds since 1970-01-01 by the wall
 * clock, plus an offset in minutes when the text has one. The offset is reported beside the time
 * and not applied to it. Fixed positions are read first, then an optional fraction, and whatever
 * remains must be a complete UTC offset.
 */
#include "platform/capture_facts.hpp"

namespace kz::platform {
namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080
  // - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::optional<int64_t> parse_utc_offset(std::string_view s) {
  if (s == "Z") return 0;
  if (s.size() < 5 || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  int hh = 0, mm = 0;
  if (!digits(s, 1, 2, hh)) return std::nullopt;
  // Takes both "+05:30" and "+0530", each giving 330. The exact size test below refuses trailing
  // text.
  const size_t mpos = s[3] == ':' ? 4 : 3;
  if (s.size() != mpos + 2 || !digits(s, mpos, 2, mm) || hh > 14 || mm > 59) return std::nullopt;
  const int64_t minutes = hh * 60 + mm;
  return s[0] == '-' ? -minutes : minutes;
}

std::optional<ParsedTime> parse_capture_time(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (s.size() < 19 || !digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
      !digits(s, 14, 2, mi) || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  const bool exif_form = s[4] == ':' && s[7] == ':' && s[10] == ' ';
  const bool iso_form = s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == ' ');
  if ((!exif_form && !iso_form) || s[13] != ':' || s[16] != ':') return std::nullopt;
  // Second 60 is let through for leap seconds and counts into the next minute.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  ParsedTime out;
  int64_t ms = 0;
  std::string_view rest = s.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    size_t n = 1;
    int64_t scale = 100;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      // ".25" gives 200 + 50 ms. From the fourth digit on the scale is 0, so longer fractions are
      // cut off, not rounded.
      ms += (rest[n] - '0') * scale;
      scale /= 10;
      ++n;
    }
    if (n == 1) return std::nullopt;
    rest.remove_prefix(n);
  }
  if (!rest.empty()) {
    out.offset_minutes = parse_utc_offset(rest);
    if (!out.offset_minutes) return std::nullopt;
  }
  out.wall_ms = ((days_from_civil(y, mo, d) * 24 + h) * 60 + mi) * 60'000 + int64_t(se) * 1000 + ms;
  return out;
}

}  // namespace kz::platform
