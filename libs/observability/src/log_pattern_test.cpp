/*
 * Checks the console pattern language at both ends: what parse_log_pattern accepts or rejects, and
 * the text render_log_pattern builds from a parsed pattern. Rendering tests take a record context
 * from ctx and fields from F, and most go through render, which parses and renders in one step.
 * The tests of the built-in pattern start from builtin_console_pattern and swap its local time
 * zone for UTC, so the expected times hold on whatever machine runs them. Expected times all
 * derive from the fixed kTs.
 */
#include "observability/pattern.hpp"

#include <gtest/gtest.h>

#include "observability/encoder.hpp"
#include "test_fields.hpp"

namespace kz::obs {
namespace {

// 1970-01-02 03:04:05.067 UTC
constexpr uint64_t kTs = 86400000ull + 3 * 3600000ull + 4 * 60000ull + 5000ull + 67ull;

// Passing std::nullopt for module or line gives a record without that value, which is how the
// tests make an `%opt(...)` group disappear.
LogLineContext ctx(Level level = Level::Info, std::optional<std::string_view> module = "app::task",
                   std::optional<uint32_t> line = 42) {
  LogLineContext c;
  c.ts_ms = kTs;
  c.level = level;
  c.module = module;
  c.file = "src/app/task.cpp";
  c.line = line;
  return c;
}

// A pattern that fails to parse is reported with its reason and renders as an empty string, so the
// caller's own comparison normally fails too instead of the test reading a missing pattern.
std::string render(std::string_view pattern, const LogLineContext& c, const LogFields& fields, bool colour = false,
                   PatternTimeZone tz = {PatternTimeZone::Mode::Utc, 0}) {
  auto p = make_console_pattern(pattern, tz, colour);
  EXPECT_TRUE(p) << pattern << ": " << (p ? "" : p.error().reason);
  return p ? render_log_pattern(*p, c, fields) : "";
}

TEST(PatternParseTest, Errors) {
  struct Case {
    std::string pattern;
    size_t at;
    std::string reason;
  };
  // The offset depends on the kind of error. An unclosed group reports the end of the pattern
  // (`%dim(%level` is 11 characters, so 11), a trailing `%` reports the sign itself, and an
  // unknown token reports the first letter of its name, after any padding (3 in `%-5nope`). Errors
  // about an argument or a missing `(` point just past the token name, as 2 does for `%d{HH:mm}`.
  const Case cases[] = {
      {"%dim(%level", 11, "unclosed `(` \u2014 every `%dim(` / `%highlight(` / `%opt(` needs a matching `)`"},
      {"%opt(%dim(x)", 12, "unclosed `(` \u2014 every `%dim(` / `%highlight(` / `%opt(` needs a matching `)`"},
      {"abc %", 4, "trailing `%` \u2014 write `%%` for a literal percent sign"},
      {"a %-5 b", 5, "expected a token name after `%`"},
      {"%{x}", 1, "expected a token name after `%`"},
      {"x %bogus y", 3, "unknown token `%bogus` \u2014 see `log_pattern` for the list"},
      {"%Level", 1, "unknown token `%Level` \u2014 see `log_pattern` for the list"},
      {"%-5nope", 3, "unknown token `%nope` \u2014 see `log_pattern` for the list"},
      {"%d{HH:mm}", 2,
       "unsupported date format \"HH:mm\"; use `HH:mm:ss.SSS`, `yyyy-MM-dd HH:mm:ss.SSS` or `epoch`"},
      {"%d{say \"x\"}", 2,
       "unsupported date format \"say \\\"x\\\"\"; use `HH:mm:ss.SSS`, `yyyy-MM-dd HH:mm:ss.SSS` or `epoch`"},
      {"%X", 2, "`%X` needs a field name, e.g. `%X{task_id}`"},
      {"%X (x)", 2, "`%X` needs a field name, e.g. `%X{task_id}`"},
      {"%X{}", 2, "`%X{}` needs a field name"},
      {"%dim (x)", 4, "`%dim` must be followed by `( \u2026 )`"},
      {"%highlight", 10, "`%highlight` must be followed by `( \u2026 )`"},
      {"%opt[x]", 4, "`%opt` must be followed by `( \u2026 )`"},
      {"%X{task_id", 2, "unclosed `{`"},
      {"%date{epoch", 5, "unclosed `{`"},
  };
  for (const auto& c : cases) {
    const auto r = parse_log_pattern(c.pattern);
    // Has to stop the test here, because the next line reads error(), which needs a failed result.
    ASSERT_FALSE(r) << c.pattern;
    EXPECT_EQ(r.error(), (PatternError{c.at, c.reason})) << c.pattern;
  }
}

TEST(PatternParseTest, TokensAndReferencedFields) {
  auto p = make_console_pattern("%M %X{task_id} %trace %span %opt(%msg) %fields", {}, false);
  ASSERT_TRUE(p);
  // A field counts as referenced when a token shows it by name, even inside `%opt(...)`, as `%msg`
  // does with message. `%fields` adds no name of its own; it prints what the others leave over.
  EXPECT_EQ(p->referenced, (std::set<std::string, std::less<>>{"function", "task_id", "trace_id", "span_id",
                                                                 "message"}));
  // Outside a group a `)` is ordinary text. `%-12p` then gives a left-aligned level of width 12,
  // the `-` being the true in Padding.
  auto tokens = parse_log_pattern("a)b%-12p{x}");
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->size(), 3u);
  EXPECT_EQ((*tokens)[0].text, "a)b");
  EXPECT_EQ((*tokens)[1].kind, PatternToken::Kind::Level);
  EXPECT_EQ((*tokens)[1].padding, (Padding{12, true}));
  EXPECT_EQ((*tokens)[2].text, "{x}");  // a brace after a token that takes none is literal
}

// Some results follow from rules that are easy to break. `%opt` drops its group when the tokens
// inside render to nothing, but `%3line` pads a missing line to three spaces, so that group stays.
// `%fields` sorts by key, leaves out source=core, ts and tlmfl, and skips fields the pattern
// already shows by name. The last case holds five bytes but three characters, so width 5 adds two
// spaces. The epoch value is kTs itself: 86400000 + 10800000 + 240000 + 5067 = 97445067.
TEST(PatternRenderTest, Cases) {
  struct Case {
    const char* pattern;
    LogLineContext c;
    LogFields fields;
    const char* out;
  };
  const auto plain = F({{"message", "hello"}, {"task_id", "t-1"}, {"trace_id", "abc"}});
  const Case cases[] = {
      {"100%% %n%m", ctx(), plain, "100% \nhello"},
      {"[%-5level]", ctx(), {}, "[INFO ]"},
      {"[%5level]", ctx(), {}, "[ INFO]"},
      {"[%-level]", ctx(), {}, "[INFO]"},
      {"[%2p]", ctx(), {}, "[INFO]"},  // never cut
      {"%d", ctx(), {}, "03:04:05.067"},
      {"%date{HH:mm:ss.SSS}", ctx(), {}, "03:04:05.067"},
      {"%d{yyyy-MM-dd HH:mm:ss.SSS}", ctx(), {}, "1970-01-02 03:04:05.067"},
      {"%d{epoch}", ctx(), {}, "97445067"},
      {"%X{task_id}|%trace|%X{nope}|", ctx(), plain, "t-1|abc||"},
      {"%c %F:%L %M", ctx(), F({{"function", "worker"}}), "app::task src/app/task.cpp:42 worker"},
      {"a%opt(:%line)b", ctx(), {}, "a:42b"},
      {"a%opt(:%line)b", ctx(Level::Info, "m", std::nullopt), {}, "ab"},
      {"a%opt(:%3line)b", ctx(Level::Info, "m", std::nullopt), {}, "a:   b"},
      {"%m%opt(  %fields)", ctx(), F({{"message", "m"}, {"source", "core"}, {"ts", 1}, {"tlmfl", "x"}}), "m"},
      {"x%opt(  %fields)", ctx(), F({{"message", "m"}}), "x  message=m"},  // not shown by name: a field
      {"%fields", ctx(), F({{"b", "two words"}, {"a", 1}, {"obj", JsonText{"[1]"}}}), "a=1 b=\"two words\" obj=[1]"},
      {"(%m)", ctx(), plain, "(hello)"},
      {"%5m|", ctx(), F({{"message", "\xC3\xA9t\xC3\xA9"}}), "  \xC3\xA9t\xC3\xA9|"},  // padding counts characters
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.pattern, c.c, c.fields), c.out) << c.pattern;
}

TEST(PatternRenderTest, TimeZones) {
  // Fixed offsets are in seconds.
  EXPECT_EQ(render("%d", ctx(), {}, false, {PatternTimeZone::Mode::Fixed, 3600}), "04:04:05.067");
  EXPECT_EQ(render("%d", ctx(), {}, false, {PatternTimeZone::Mode::Fixed, -4 * 3600}), "23:04:05.067");
  // Four hours before 03:04 falls on the previous day, so the date has to move along with the
  // hour.
  EXPECT_EQ(render("%d{yyyy-MM-dd HH:mm:ss.SSS}", ctx(), {}, false, {PatternTimeZone::Mode::Fixed, -4 * 3600}),
            "1970-01-01 23:04:05.067");
}

TEST(PatternRenderTest, BuiltinPatternWithoutColour) {
  const ConsolePattern p = builtin_console_pattern(false);
  EXPECT_EQ(p.time_zone.mode, PatternTimeZone::Mode::Local);
  ConsolePattern utc = p;
  utc.time_zone = {PatternTimeZone::Mode::Utc, 0};
  const auto fields = F({{"message", "worker started"}, {"worker", "media-sync"}, {"source", "core"}});
  EXPECT_EQ(render_log_pattern(utc, ctx(), fields), "03:04:05.067 INFO  app::task:42  worker started  worker=media-sync");
  // Without module and line the location vanishes together with the space before it. The three
  // spaces left are one of padding after WARN and the two that precede the message.
  EXPECT_EQ(render_log_pattern(utc, ctx(Level::Warn, std::nullopt, std::nullopt), fields),
            "03:04:05.067 WARN   worker started  worker=media-sync");
  // The message is shown by name and source=core is left out, so no field remains and the line
  // ends without the two separating spaces.
  EXPECT_EQ(render_log_pattern(utc, ctx(Level::Error), F({{"message", "m"}, {"source", "core"}})),
            "03:04:05.067 ERROR app::task:42  m");
  // trace_id and span_id are not shown by name, so they appear among the fields.
  EXPECT_EQ(render_log_pattern(utc, ctx(), F({{"message", "m"}, {"span_id", "s"}, {"trace_id", "t"}})),
            "03:04:05.067 INFO  app::task:42  m  span_id=s trace_id=t");
  for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    EXPECT_EQ(render_log_pattern(p, ctx(l), fields).find('\x1b'), std::string::npos);
  }
}

TEST(PatternRenderTest, Colours) {
  ConsolePattern p = builtin_console_pattern(true);
  p.time_zone = {PatternTimeZone::Mode::Utc, 0};
  // The level is padded inside its colour, so the escape closes after `WARN ` and not before the
  // space. For a field only the key is dimmed; `=v` stays plain.
  EXPECT_EQ(render_log_pattern(p, ctx(Level::Warn), F({{"message", "m"}, {"k", "v"}})),
            "\x1b[2m03:04:05.067\x1b[0m \x1b[33mWARN \x1b[0m \x1b[2mapp::task:42\x1b[0m  m  \x1b[2mk\x1b[0m=v");
  struct Case {
    Level level;
    const char* code;
  };
  for (const auto& c : {Case{Level::Error, "31"}, Case{Level::Warn, "33"}, Case{Level::Info, "32"},
                        Case{Level::Debug, "34"}, Case{Level::Trace, "2"}}) {
    EXPECT_EQ(render("%highlight(%p)", ctx(c.level), {}, true),
              fmt::format("\x1b[{}m{}\x1b[0m", c.code, level_name(c.level)));
  }
  // An empty styled text gets no escape sequence.
  EXPECT_EQ(render("%dim(%X{absent})|", ctx(), {}, true), "|");
}

}  // namespace
}  // namespace kz::obs
