/*
 * Pins the exact fields and text that log records turn into. The tests follow a record's path: a
 * message is lifted into typed fields, prepare_log_record adds source and span data and builds the
 * context, and the writers turn both into a JSON line or a plain one. The direct plain writer is
 * checked against that longer path, which serves as its reference. Tests that need trace data
 * enter a span, which must stay in scope while the record is encoded.
 */
#include "observability/encoder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <regex>
#include <thread>

#include "observability/span.hpp"
#include "test-support/locale.hpp"
#include "test_fields.hpp"

namespace kz::obs {
namespace {

// A message is lifted as a whole or not at all: "a=1 b=2 tail" ends in a word without =, so
// neither a nor b is lifted and the full text becomes the single field message. Broken JSON
// objects and JSON arrays end the same way, while a valid JSON object gives one field per
// top-level key.
TEST(LiftMessageTest, EdgeCases) {
  struct Case {
    const char* name;
    std::string message;
    LogFields fields;
  };
  const uint64_t u64_max = std::numeric_limits<uint64_t>::max();
  // Rows mark where a number stops being one: 007 and +5 are the integers 7 and 5, 1e999 has no
  // finite double and stays text, 1e-999 shrinks to 0.0, and 1_000 and 0x10 are text. In the JSON
  // object row, nested values stay JSON text with sorted keys, so c, given as z then y, comes back
  // as y then z.
  const Case cases[] = {
      {"empty", "", F({{"message", ""}})},
      {"blank", "  \t ", F({{"message", "  \t "}})},
      {"white space before =", "[task] worker x=1", F({{"message", "[task] worker x=1"}})},
      {"one word", "hello", F({{"message", "hello"}})},
      {"last word without =", "a=1 b=2 tail", F({{"message", "a=1 b=2 tail"}})},
      {"leading =", "=x a=1", F({{"message", "=x a=1"}})},
      {"nothing after =", "k=", F({{"k", ""}})},
      {"nothing after = then pair", "k= j=1", F({{"k", ""}, {"j", 1}})},
      {"escaped quote inside", R"(k="say \"hi\"")", F({{"k", "say \"hi\""}})},
      {"unclosed quote", R"(a=1 k="rest of it)", F({{"a", 1}, {"k", "rest of it"}})},
      {"bad escape keeps raw text", R"(k="a\qb")", F({{"k", "a\\qb"}})},
      {"quote then pair without blank", R"(a="x y"b=2)", F({{"a", "x y"}, {"b", 2}})},
      {"TRUE any case", "a=TRUE b=fAlSe", F({{"a", true}, {"b", false}})},
      {"leading zeros and plus", "a=007 b=+5 c=-3", F({{"a", 7}, {"b", 5}, {"c", -3}})},
      {"u64 max stays unsigned", "n=18446744073709551615", F({{"n", u64_max}})},
      {"one past u64 max is a double", "n=18446744073709551616", F({{"n", 18446744073709551616.0}})},
      {"floats", "a=1.5 b=2e3 c=-0.25", F({{"a", 1.5}, {"b", 2000.0}, {"c", -0.25}})},
      {"nan inf underscores stay text", "a=nan b=inf c=1_000 d=0x10",
       F({{"a", "nan"}, {"b", "inf"}, {"c", "1_000"}, {"d", "0x10"}})},
      {"huge exponent is not finite", "a=1e999", F({{"a", "1e999"}})},
      {"tiny exponent is a double", "a=1e-999 b=+.5 c=5. d=1.5e", F({{"a", 0.0}, {"b", 0.5}, {"c", 5.0}, {"d", "1.5e"}})},
      {"repeated key keeps last", "a=1 a=2", F({{"a", 2}})},
      {"value keeps a second =", "url=a=b", F({{"url", "a=b"}})},
      {"unicode white space separates", "a=1\xE2\x80\x83" "b=2", F({{"a", 1}, {"b", 2}})},
      {"non-breaking space before =", "a\xC2\xA0" "b=1", F({{"message", "a\xC2\xA0" "b=1"}})},
      {"json object", R"( {"a":1,"b":[1,2.0],"c":{"z":1,"y":null},"d":"t"} )",
       F({{"a", 1}, {"b", JsonText{"[1,2.0]"}}, {"c", JsonText{R"({"y":null,"z":1})"}}, {"d", "t"}})},
      {"json array is not an object", "[1,2]", F({{"message", "[1,2]"}})},
      {"json string is not an object: read as a pair", R"("x=1")", F({{"\"x", "1\""}})},
      {"broken json object", R"({"a":1)", F({{"message", R"({"a":1)"}})},
      {"write gate line", R"(event=fs_write_failed op=write path="/tmp/a b" message="denied")",
       F({{"event", "fs_write_failed"}, {"op", "write"}, {"path", "/tmp/a b"}, {"message", "denied"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lift_message_fields(c.message), c.fields) << c.name << ": " << c.message;
  }
  // Integers keep their kind.
  const auto f = lift_message_fields("i=-1 u=9223372036854775808 d=1.0");
  // The kind follows from spelling and range: -1 fits int64_t, 9223372036854775808 is one above
  // the int64_t maximum and needs uint64_t, and 1.0 stays a double although its value is whole.
  EXPECT_TRUE(std::holds_alternative<int64_t>(f.at("i").storage()));
  EXPECT_TRUE(std::holds_alternative<uint64_t>(f.at("u").storage()));
  EXPECT_TRUE(std::holds_alternative<double>(f.at("d").storage()));
}

// A JSON message nested far deeper than any real record (outside text quoted into a message)
// stays one plain message instead of recursing once per level; moderate nesting is still lifted.
TEST(LiftMessageTest, DeeplyNestedJsonStaysOnePlainMessage) {
  // A parser that calls itself for each level would need a million stack frames here. The text has
  // 5 + 2,000,000 + 1 bytes, and the size check below shows that none of them were cut off.
  constexpr size_t kDepth = 1'000'000;
  const std::string deep = "{\"a\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  const LogFields fields = lift_message_fields(deep);
  ASSERT_EQ(fields.size(), 1u);
  const auto* text = fields.at("message").as_string();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->size(), deep.size());

  // A hundred levels must still be lifted. The string in b holds brackets that nothing closes, so
  // the test also shows that brackets inside quoted text do not spoil a valid object.
  const std::string moderate = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + ",\"b\":\"[[{\"}";
  const LogFields lifted = lift_message_fields(moderate);
  ASSERT_EQ(lifted.size(), 2u);
  EXPECT_EQ(json_text(lifted.at("a")), std::string(100, '[') + std::string(100, ']'));
  EXPECT_EQ(json_text(lifted.at("b")), "\"[[{\"");
}

// Values are read the same under a user locale whose decimal separator is a comma.
TEST(LiftMessageTest, NumbersDoNotDependOnTheUsersNumericLocale) {
  // The object must stay in scope while numbers are read and written again. Under a comma locale,
  // a C function such as strtod stops at the point in 1.5 and returns 1.
  kz::testing::ScopedCommaDecimalLocale comma;
  if (!comma.available()) GTEST_SKIP() << "localedef is not available";
  const LogFields fields = lift_message_fields("ratio=1.5 tiny=2.5e-400 huge=1.5e400");
  EXPECT_EQ(json_text(fields.at("ratio")), "1.5");
  EXPECT_EQ(json_text(fields.at("tiny")), "0.0");
  EXPECT_EQ(json_text(fields.at("huge")), "\"1.5e400\"");
}

// An empty value, white space, = or a double quote calls for quotes, since a reader splitting the
// line into pairs could otherwise end the value in the wrong place. Line breaks and tabs also
// become escapes. The no-break space is quoted but keeps its bytes, while the accented letter
// after it needs no quotes.
TEST(QuoteLogValueTest, QuotesOnlyWhatCouldBreakALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say\"", R"("say\"")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\tx", R"("tab\tx")"},
      {"nbsp\xC2\xA0x", "\"nbsp\xC2\xA0x\""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {R"({"a":1})", R"("{\"a\":1}")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote_log_value(in), out) << in;
}

LogLineContext ctx_warn() {
  LogLineContext ctx;
  ctx.ts_ms = 1700000000123;
  ctx.level = Level::Warn;
  ctx.module = "media_lib::import";
  ctx.file = "src/media_lib/import.cpp";
  ctx.line = 42;
  return ctx;
}

TEST(EncodeTest, StructuredAndPlainLinesOfTheExample) {
  Record record{Level::Warn, "media_lib::import",
                R"(event=import_done count=3 ok=true ratio=0.5 source=scan message="two words")", "media_lib::import",
                "src/media_lib/import.cpp", 42};
  PreparedRecord p = prepare_log_record(record);
  EXPECT_FALSE(p.fields.contains("trace_id"));  // outside every span
  // The time set by prepare_log_record would differ from run to run, so a fixed one replaces it
  // before the text is compared.
  p.context.ts_ms = 1700000000123;
  // The JSON line starts with the context, then tlmfl, which joins time, level, module, file and
  // line with bars. Known keys follow in a fixed order (event, source, message here), and the
  // other keys come last, sorted by name: count, ok, ratio.
  EXPECT_EQ(structured_log_line(p.context, p.fields),
            R"({"ts":1700000000123,"level":"WARN","module":"media_lib::import","file":"src/media_lib/import.cpp",)"
            R"("line":42,"tlmfl":"1700000000123|WARN|media_lib::import|src/media_lib/import.cpp|42",)"
            R"("event":"import_done","source":"scan","message":"two words","count":3,"ok":true,"ratio":0.5})");
  // The plain line has no such groups: after the context, the fields are simply sorted by name, so
  // count comes before event.
  EXPECT_EQ(plain_log_line(p.context, p.fields),
            "ts=1700000000123 level=WARN module=media_lib::import file=src/media_lib/import.cpp:42 count=3 "
            "event=import_done message=\"two words\" ok=true ratio=0.5 source=scan");
}

TEST(EncodeTest, LineCases) {
  struct Case {
    const char* name;
    LogLineContext ctx;
    LogFields fields;
    const char* structured;
    const char* plain;
  };
  // Module, file and line are unset. The writers leave those keys out, but tlmfl keeps an empty
  // place for each, as in 5|INFO|||, so its parts can still be found by position.
  LogLineContext bare;
  bare.ts_ms = 5;
  bare.level = Level::Info;
  // A field named level takes the place of the context's level in the JSON line, yet tlmfl still
  // says INFO; the plain line shows both. The row with the reserved keys fixes their order:
  // function goes before tlmfl, event to message follow it, and the ordinary key aa comes after
  // them although it sorts first.
  const Case cases[] = {
      {"empty message", bare, F({{"message", ""}, {"source", "core"}}),
       R"({"ts":5,"level":"INFO","tlmfl":"5|INFO|||","source":"core","message":""})",
       R"(ts=5 level=INFO message="" source=core)"},
      {"level field replaces the level", bare, F({{"level", "custom"}, {"zeta", 1}, {"alpha", 2}}),
       R"({"ts":5,"level":"custom","tlmfl":"5|INFO|||","alpha":2,"zeta":1})",
       "ts=5 level=INFO alpha=2 level=custom zeta=1"},
      {"object value", bare, F({{"obj", JsonText{R"({"a":"b c"})"}}}),
       R"({"ts":5,"level":"INFO","tlmfl":"5|INFO|||","obj":{"a":"b c"}})",
       R"(ts=5 level=INFO obj="{\"a\":\"b c\"}")"},
      {"all reserved keys in order", bare,
       F({{"message", "m"}, {"source", "s"}, {"status", "ok"}, {"root_name", "r"}, {"task_id", "t"},
          {"span_id", "sp"}, {"trace_id", "tr"}, {"event", "e"}, {"function", "f"}, {"aa", nullptr}}),
       R"({"ts":5,"level":"INFO","function":"f","tlmfl":"5|INFO|||","event":"e","trace_id":"tr","span_id":"sp",)"
       R"("task_id":"t","root_name":"r","status":"ok","source":"s","message":"m","aa":null})",
       "ts=5 level=INFO aa=null event=e function=f message=m root_name=r source=s span_id=sp status=ok task_id=t "
       "trace_id=tr"},
      {"file with a blank, no line", LogLineContext{9, Level::Error, std::nullopt, "a b.cpp", std::nullopt},
       F({{"k", "v"}}), R"({"ts":9,"level":"ERROR","file":"a b.cpp","tlmfl":"9|ERROR||a b.cpp|","k":"v"})",
       R"(ts=9 level=ERROR file="a b.cpp" k=v)"},
      {"value with a line break cannot forge a line", bare, F({{"path", "x\nts=1 level=ERROR"}}),
       R"({"ts":5,"level":"INFO","tlmfl":"5|INFO|||","path":"x\nts=1 level=ERROR"})",
       R"(ts=5 level=INFO path="x\nts=1 level=ERROR")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(structured_log_line(c.ctx, c.fields), c.structured) << c.name;
    EXPECT_EQ(plain_log_line(c.ctx, c.fields), c.plain) << c.name;
  }
  const auto structured = structured_log_line(ctx_warn(), F({{"a", 1}}));
  EXPECT_EQ(nlohmann::json::parse(structured)["line"], 42);
}

TEST(EncodeTest, SourceWordAndMessageOwnSource) {
  // The empty file and the line number 0 stand for an unknown position and must leave both context
  // values unset. This message names no source, so core is filled in.
  Record plain{Level::Info, "t", "hello", "t", "", 0};
  auto p = prepare_log_record(plain);
  EXPECT_EQ(p.fields, F({{"message", "hello"}, {"source", "core"}}));
  EXPECT_FALSE(p.context.file.has_value());
  EXPECT_FALSE(p.context.line.has_value());
  Record web{Level::Info, "webview", "source=web message=boot", "webview", "", 0};
  EXPECT_EQ(prepare_log_record(web).fields.at("source"), LogValue("web"));
}

TEST(EncodeTest, SpanContextFieldsAreAddedUnlessPresent) {
  // The span must live until the last record is prepared, because the records are compared with
  // its ids. The field function takes the span's name, worker, not the value media-sync of its
  // field.
  auto span = KZ_SPAN(Level::Info, "worker", {{"worker", "media-sync"}});
  const auto ctx = current_span_context();
  ASSERT_TRUE(ctx);
  Record r{Level::Info, "t", "a=1", "t", "", 0};
  auto p = prepare_log_record(r);
  EXPECT_EQ(p.fields.at("trace_id"), LogValue(ctx->trace_id));
  EXPECT_EQ(p.fields.at("span_id"), LogValue(ctx->span_id));
  EXPECT_EQ(p.fields.at("function"), LogValue("worker"));
  Record own{Level::Info, "t", "trace_id=mine", "t", "", 0};
  EXPECT_EQ(prepare_log_record(own).fields.at("trace_id"), LogValue("mine"));
}

TEST(EncodeTest, EncodeLogLineUsesTheClockAndTheFormat) {
  Record r{Level::Debug, "t", "k=v", "m", "f.cpp", 3};
  const std::string plain = encode_log_line(PlainFormat{}, r);
  // regex_match must cover the whole line, so this also rules out a trailing line break or an
  // extra field. Thirteen digits fit milliseconds; seconds would have ten.
  EXPECT_TRUE(std::regex_match(plain, std::regex(R"(ts=\d{13} level=DEBUG module=m file=f\.cpp:3 k=v source=core)")))
      << plain;
  const auto j = nlohmann::json::parse(encode_log_line(StructuredFormat{}, r));
  EXPECT_GT(j["ts"].get<uint64_t>(), 1600000000000u);
  // A custom formatter gets the raw message next to the lifted fields. The count is 2 because
  // source=core joins k=v.
  const std::string custom = encode_log_line(
      CustomFormat{[](const LogLineContext& c, const LogFields& f, std::string_view msg) {
        return std::string(level_name(c.level)) + "|" + std::string(msg) + "|" + std::to_string(f.size());
      }},
      r);
  EXPECT_EQ(custom, "DEBUG|k=v|2");
}

// Plain lines written straight from the record are byte for byte those of the field path, over
// awkward messages, every level, with and without module, position and span, and for events.
TEST(EncodeTest, DirectPlainLineMatchesTheFieldPath) {
  // Keys run down from k40 to k1, so the input is not sorted by chance; compared as text, k10
  // comes before k2.
  std::string many_pairs;  // more pairs than the direct path sorts in place
  for (int i = 40; i > 0; --i) many_pairs += fmt::format("k{}={} ", i, i);
  std::string thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two += fmt::format("z{}=\"v {}\" ", 31 - i, i);
  const std::string long_value = "blob=\"" + std::string(100000, 'x') + " y\" a=1";
  const std::string long_words(70000, 'w');
  // The last check of this test takes messages[10], the import_done line, so a new row must go
  // after it or that index must change. The rows gather around points where a shortcut could
  // differ from the full path: int64_t ends at -9223372036854775808, with -9223372036854775809 one
  // past it, and bad escapes, unclosed quotes, control bytes and invalid UTF-8 must come out alike
  // from both writers.
  const std::string messages[] = {
      "",
      "  \t ",
      "hello",
      "[task] worker x=1",
      "a=1 b=2 tail",
      "=x a=1",
      "k=",
      "k= j=1",
      "z=1 a=2 m=3",
      "a=1 b=2 a=3 b=\"four\" a=5",
      "event=import_done count=42 ok=true ratio=0.5 path=\"/media/a b.mkv\"",
      R"(k="say \"hi\"")",
      R"(a=1 k="rest of it)",
      R"(k="a\qb")",
      R"(a="x y"b=2)",
      R"(p="/plain" e="" q=a"b u=a=b)",
      R"(k="tab\there" n="l1\nl2" u="\u00e9\ud83d\ude00" s="\/")",
      R"(k="lone \udc00 surrogate")",
      R"(k="ends with backslash\")",
      "k=\"",
      "raw=\"a\x01b\" c=1",
      "a=1\nb=2",
      "two\nlines of text",
      "a=1\r\nb=\"x\ny\"",
      "a=TRUE b=fAlSe c=true d=false",
      "a=007 b=+5 c=-3 d=-0 e=0 f=9223372036854775807 g=-9223372036854775808 h=-9223372036854775809",
      "n=18446744073709551615 m=18446744073709551616",
      "a=999999999999999999 b=-999999999999999999 c=1000000000000000000 d=-1000000000000000000 e=00 f=-00 g=-a",
      "a=1.5 b=2e3 c=-0.25 d=1e400 e=1e-999 f=+.5 g=5. h=1.5e i=0.1 j=100000000000000000000.0 k=1e-7",
      "a=nan b=inf c=1_000 d=0x10 e=- f=+ g=.",
      "a=0.1 b=0.2 c=0.30000000000000004 d=123456789012345.6 e=1234567890123456.7 f=0.00001 g=0.000001 h=-0.5",
      "i=10.25 j=5.0 k=0.50 l=00.5 m=-0.0 n=0.000012345678901234 o=1.234567890123456 p=0.000012345678901 q=1.",
      "r=999999999999999.9 s=100000000000000.5 t=-12.5e0 u=.5 v=1.5.5 w=0.99999999999999999",
      "a=1\xE2\x80\x83" "b=2",
      "a\xC2\xA0" "b=1",
      "k=\xff\xfe v=\"\xc3(\" w=\xc3",
      "\xff=1 \xc3\xa9=2 Z=3 a=4",
      "x=\"caf\xc3\xa9 \xe2\x80\x83 space\"",
      R"({"a":1,"b":[1,2.0],"c":{"z":1},"d":"t"})",
      R"(  {"a":1)",
      "source=web message=boot",
      "message=hi",
      "trace_id=mine function=f span_id=s",
      many_pairs,
      thirty_two,
      long_value,
      long_words,
  };
  const Level levels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace, Level::Off};
  struct Origin {
    std::string_view module;
    std::string_view file;
    uint32_t line;
  };
  const Origin origins[] = {{"media_lib::import", "libs/media/import.cpp", 120},
                            {"", "", 0},
                            {"a module", "dir with space/f.cpp", 0},
                            {"m", "", 9}};
  const uint64_t ts = 1700000000123;
  auto field_path = [&](const Record& r) {
    const PreparedRecord p = prepare_log_record(r, ts);
    return plain_log_line(p.context, p.fields);
  };
  auto check_all = [&](std::string_view in_span) {
    for (const auto& message : messages) {
      for (const Level level : levels) {
        for (const auto& o : origins) {
          const Record r{level, "t", message, o.module, o.file, o.line};
          // Text already in the string must survive, since the function appends.
          std::string direct = "before|";
          append_plain_log_line(direct, r, ts);
          // ASSERT_EQ in a lambda returns from the lambda alone: the first mismatch ends this
          // sweep, but the rest of the test still runs.
          ASSERT_EQ(direct, "before|" + field_path(r))
              << in_span << " level " << level_name(level) << " module '" << o.module << "' message: " << message;
        }
      }
    }
  };
  check_all("outside a span:");
  {
    auto span = KZ_SPAN(Level::Info, "worker", {{"worker", "media-sync"}});
    check_all("in a span:");
  }

  // Events: fields given with the record.
  LogFields many;
  for (int i = 0; i < 40; ++i) many.insert_or_assign(fmt::format("f{}", i), i);
  // Fields given directly can hold values that message text does not produce, such as a NaN
  // double: nan in a message stays text. The empty row leaves only what the encoder adds itself.
  const LogFields events[] = {
      F({{"event", "import_done"}, {"count", 42}, {"ratio", 0.5}, {"ok", true}, {"path", "/media/a b.mkv"}}),
      F({{"n", nullptr}, {"j", JsonText{R"({"a":[1,"x y"]})"}}, {"u", uint64_t{18446744073709551615u}},
         {"d", 1e300}, {"nan", std::numeric_limits<double>::quiet_NaN()}, {"e", ""}, {"q", "a=b"}}),
      F({{"source", "web"}, {"trace_id", "own"}, {"message", "line\nbreak \xff"}}),
      F({}),
      many,
  };
  for (int in_span = 0; in_span < 2; ++in_span) {
    std::optional<EnteredSpan> span;
    if (in_span) span.emplace(Span(Level::Info, "events"));
    for (const auto& fields : events) {
      const std::string message = fields_to_json(fields);
      Record r{Level::Info, "t", message, "m", "f.cpp", 7};
      r.fields = &fields;
      std::string direct;
      append_plain_log_line(direct, r, ts);
      EXPECT_EQ(direct, field_path(r)) << message;
    }
  }

  // The common line, written out.
  std::string line;
  // Agreement between the two writers would not reveal a mistake they share, so one line is also
  // compared with literal text.
  append_plain_log_line(line,
                        Record{Level::Info, "t", messages[10], "bench::file", "bench/f.cpp", 7}, ts);
  EXPECT_EQ(line,
            "ts=1700000000123 level=INFO module=bench::file file=bench/f.cpp:7 count=42 event=import_done ok=true "
            "path=\"/media/a b.mkv\" ratio=0.5 source=core");
}

// The setting is trimmed, but its case counts: Structured gives the plain format, as do an empty
// and an unset value.
TEST(EncodeTest, LogFormatSetting) {
  EXPECT_TRUE(std::holds_alternative<StructuredFormat>(log_format_from_setting("structured")));
  EXPECT_TRUE(std::holds_alternative<StructuredFormat>(log_format_from_setting("  structured\n")));
  EXPECT_TRUE(std::holds_alternative<PlainFormat>(log_format_from_setting("Structured")));
  EXPECT_TRUE(std::holds_alternative<PlainFormat>(log_format_from_setting("plain")));
  EXPECT_TRUE(std::holds_alternative<PlainFormat>(log_format_from_setting("")));
  EXPECT_TRUE(std::holds_alternative<PlainFormat>(log_format_from_setting(std::nullopt)));
}

TEST(EncodeTest, ConcurrentEncodingIsIndependentPerThread) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. Each thread enters its
    // own span, so a line that picked up another thread's fields or span would differ in thread or
    // trace_id and count as bad.
    threads.emplace_back([t, &bad] {
      auto span = KZ_SPAN(Level::Info, "worker", {{"worker", t}});
      const std::string trace = current_span_context()->trace_id;
      for (int i = 0; i < kLines; ++i) {
        const std::string msg = fmt::format("thread={} i={} text=\"v {}\"", t, i, i);
        Record r{Level::Info, "t", msg, "t", "", 0};
        const auto j = nlohmann::json::parse(encode_log_line(StructuredFormat{}, r));
        if (j["thread"] != t || j["i"] != i || j["text"] != fmt::format("v {}", i) || j["trace_id"] != trace ||
            j["function"] != "worker")
          ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kz::obs
