// Turns one record into one line of text (without its "\n"): a structured JSON line, a plain
// key=value line, a console-pattern line or a caller's own line.
//
// The record's message becomes fields first: a message that is a JSON object gives its members;
// otherwise it is read as key=value pairs (values quoted "like this" or running to the next
// blank; true/false, integers and finite numbers get their kind); anything else is the single
// field "message". Then the current span's "trace_id", "span_id" and "function" and
// "source" = "core" are added where absent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "observability/fields.hpp"
#include "observability/line_context.hpp"
#include "observability/log.hpp"
#include "observability/pattern.hpp"

namespace kz::obs {

// The word written as "source" on the core's own lines (the web front end's carry "web").
inline constexpr std::string_view kCoreSource = "core";

struct StructuredFormat {};
struct PlainFormat {};
struct PatternFormat {
  std::shared_ptr<const ConsolePattern> pattern;
};
using CustomLineFn = std::function<std::string(const LogLineContext&, const LogFields&, std::string_view message)>;
struct CustomFormat {
  CustomLineFn fn;
};
using LogFormat = std::variant<StructuredFormat, PlainFormat, PatternFormat, CustomFormat>;

inline LogFormat pattern_format(ConsolePattern pattern) {
  return PatternFormat{std::make_shared<const ConsolePattern>(std::move(pattern))};
}

// The file targets' format from the "logFormat" setting: "structured" (after trimming, exact
// case) is Structured, anything else (empty, absent, "plain", "JSON") is Plain.
LogFormat log_format_from_setting(std::optional<std::string_view> setting);

// The fields of a message (JSON object members, key=value pairs, or the single "message").
LogFields lift_message_fields(std::string_view message);

// A record ready to be written in any format: its context and all its fields.
struct PreparedRecord {
  LogLineContext context;
  LogFields fields;
  std::string_view message;  // the raw message (for custom formats)
};
// Takes the time, lifts the message, adds the span context and the source word. Must run on the
// thread that logged (the span context is the calling thread's).
PreparedRecord prepare_log_record(const Record& record);
// The same with the record's time given (milliseconds since the epoch).
PreparedRecord prepare_log_record(const Record& record, uint64_t ts_ms);
std::string encode_prepared(const LogFormat& format, const PreparedRecord& record);

std::string encode_log_line(const LogFormat& format, const Record& record);

std::string structured_log_line(const LogLineContext& ctx, const LogFields& fields);
std::string plain_log_line(const LogLineContext& ctx, const LogFields& fields);
// Appends the plain line of `record` taken at `ts_ms`: the bytes plain_log_line writes for
// prepare_log_record(record, ts_ms), for the common record without building its fields. Must run
// on the thread that logged.
void append_plain_log_line(std::string& out, const Record& record, uint64_t ts_ms);

// A text that is not empty and has no white space, '"' or '=' as it is; else a JSON string.
std::string quote_log_value(std::string_view text);
void append_quoted_log_value(std::string& out, std::string_view text);

}  // namespace kz::obs
