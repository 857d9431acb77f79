// Wall-clock timestamps (milliseconds since the Unix epoch) and calendar text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace kz::util {

// The system clock read earlier than the Unix epoch.
struct ClockError {
  uint64_t before_epoch_ms = 0;  // how far before the epoch the clock read
  std::string text() const;
};

// Milliseconds since the epoch; 0 when the clock reads earlier than the epoch.
uint64_t now_ms();
std::expected<uint64_t, ClockError> try_now_ms();
// Aborts the process with "time went backwards" when the clock is before the epoch.
uint64_t now_ms_checked();
// On a clock error writes a "[WARN] System time went backwards! ..." line to stderr and
// answers 0. For the log writers, which must not log through themselves.
uint64_t now_ms_or_warn();

// Seconds east of UTC of the local time zone at the current instant.
int32_t local_utc_offset_secs();

// "YYYY-MM-DD HH:MM:SS.mmm" of `ms` shifted by `offset_secs`.
std::string format_datetime_ms(int64_t ms, int32_t offset_secs);
// "YYYY-MM-DD_HH-MM-SS" of `ms` shifted by `offset_secs`.
std::string format_file_timestamp(int64_t ms, int32_t offset_secs);
// "Thu, 01 Jan 1970 00:00:00 GMT".
std::string format_http_date(int64_t ms);

}  // namespace kz::util
