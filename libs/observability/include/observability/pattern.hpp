// The console pattern language: literal text mixed with %-tokens, e.g. the built-in
//   "%dim(%d) %highlight(%-5level)%opt( %dim(%logger%opt(:%line)))%opt(  %msg)%opt(  %fields)"
// %dim( ) and %highlight( ) colour their text on a terminal; %opt( ) vanishes unless a token
// inside it produced a value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "observability/fields.hpp"
#include "observability/line_context.hpp"

namespace kz::obs {

struct Padding {
  uint32_t width = 0;
  bool left = false;  // written with "-"
  friend bool operator==(const Padding&, const Padding&) = default;
};

enum class DateFormat : uint8_t { TimeOfDay = 0, DateTime = 1, Epoch = 2 };  // HH:mm:ss.SSS, yyyy-MM-dd HH:mm:ss.SSS, epoch
enum class PatternStyle : uint8_t { Dim, Highlight };

struct PatternToken {
  enum class Kind : uint8_t { Literal, Date, Level, Logger, File, Line, Function, Message, Field, Fields, Styled, Opt };
  Kind kind = Kind::Literal;
  std::string text;                  // Literal: the text; Field: the field name
  DateFormat date = DateFormat::TimeOfDay;
  std::optional<Padding> padding;    // Level, Logger, File, Line, Function, Message, Field
  PatternStyle style = PatternStyle::Dim;
  std::vector<PatternToken> children;  // Styled, Opt

  friend bool operator==(const PatternToken&, const PatternToken&) = default;
};

struct PatternTimeZone {
  enum class Mode : uint8_t { Local = 0, Utc = 1, Fixed = 2 };
  Mode mode = Mode::Local;
  int32_t offset_secs = 0;  // Fixed
};

struct ConsolePattern {
  std::vector<PatternToken> tokens;
  std::set<std::string, std::less<>> referenced;  // field names the pattern shows by name
  PatternTimeZone time_zone;
  bool colour = false;
};

struct PatternError {
  size_t at = 0;  // byte offset in the pattern text
  std::string reason;
  friend bool operator==(const PatternError&, const PatternError&) = default;
};

inline constexpr std::string_view kBuiltinConsolePattern =
    "%dim(%d) %highlight(%-5level)%opt( %dim(%logger%opt(:%line)))%opt(  %msg)%opt(  %fields)";

std::expected<std::vector<PatternToken>, PatternError> parse_log_pattern(std::string_view text);
// A whole pattern (tokens and the field names it references) with the given time zone and colour.
std::expected<ConsolePattern, PatternError> make_console_pattern(std::string_view text, PatternTimeZone tz,
                                                                 bool colour);
// The built-in pattern in local time.
ConsolePattern builtin_console_pattern(bool colour);

std::string render_log_pattern(const ConsolePattern& pattern, const LogLineContext& ctx, const LogFields& fields);

}  // namespace kz::obs
