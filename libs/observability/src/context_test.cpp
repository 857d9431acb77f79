/*
 * Checks how spans, their trace contexts and the events logged inside them fit together. The
 * fixture installs a capturing logger with the level wide open; tests enter spans, log events and
 * compare the current context or the captured JSON message. Entered spans are kept per thread, so
 * the threaded tests enter a shared span on each thread and look at each thread's own context.
 * Logger and level are shared by all tests and restored after each, whereas the context hook can
 * be installed only once and stays in place.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <regex>
#include <thread>

#include "observability/encoder.hpp"
#include "observability/span.hpp"
#include "observability/span_json.hpp"

namespace kz::obs {
namespace {

// Owns copies of the record's texts, since emit_event builds the message and fields as locals that
// end when it returns.
struct Captured {
  Level level;
  std::string target, message, module, file;
  uint32_t line;
  bool had_fields;
};

class CaptureLogger : public Logger {
 public:
  // max is a plain field read without the lock, so a test should set it only while no other thread
  // logs.
  bool enabled(Level level, std::string_view) const override { return level <= max; }
  void log(const Record& r) override {
    // SpansAcrossThreads logs from four threads at once, and all of them append to records.
    std::lock_guard lock(mutex);
    records.push_back(Captured{r.level, std::string(r.target), std::string(r.message), std::string(r.module),
                               std::string(r.file), r.line, r.fields != nullptr});
  }
  Level max = Level::Trace;
  std::mutex mutex;
  std::vector<Captured> records;
};

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<CaptureLogger>();
    // Read before the level is overwritten, so that TearDown can restore it.
    previous_level = max_level();
    set_logger(capture);
    set_max_level(Level::Trace);
  }
  void TearDown() override {
    set_logger(nullptr);
    set_max_level(previous_level);
  }
  nlohmann::json last_message() {
    EXPECT_FALSE(capture->records.empty());
    // EXPECT_FALSE reports an empty list but does not stop the function, so back() needs its own
    // guard.
    return capture->records.empty() ? nlohmann::json() : nlohmann::json::parse(capture->records.back().message);
  }
  std::shared_ptr<CaptureLogger> capture;
  Level previous_level = Level::Info;
};

// Used with regex_match, which must cover the whole text, so the length is checked along with the
// digits.
const std::regex kTraceId("[0-9a-f]{32}");
const std::regex kSpanId("[0-9a-f]{16}");

TEST_F(ContextTest, OutsideEverySpanThereIsNoContext) {
  EXPECT_FALSE(current_span_context());
  EXPECT_TRUE(trace_id_json().is_null());
  // A record prepared outside a span must not carry context keys, not even empty ones.
  const auto fields = prepare_log_record(Record{Level::Info, "t", "a=1", "t", "", 0}).fields;
  EXPECT_FALSE(fields.contains("trace_id"));
  EXPECT_FALSE(fields.contains("span_id"));
  EXPECT_FALSE(fields.contains("function"));
}

TEST_F(ContextTest, RootSpanGetsANewTraceAndChildrenShareIt) {
  auto root = KZ_SPAN(Level::Info, "worker");
  const auto rc = current_span_context();
  ASSERT_TRUE(rc);
  EXPECT_TRUE(std::regex_match(rc->trace_id, kTraceId));
  EXPECT_TRUE(std::regex_match(rc->span_id, kSpanId));
  EXPECT_EQ(rc->function, "worker");
  EXPECT_EQ(trace_id_json(), rc->trace_id);
  {
    auto child = KZ_SPAN(Level::Debug, "step");
    const auto cc = current_span_context();
    ASSERT_TRUE(cc);
    EXPECT_EQ(cc->trace_id, rc->trace_id);
    EXPECT_NE(cc->span_id, rc->span_id);
    EXPECT_EQ(cc->function, "step");
  }
  // Leaving the inner scope removes only the child's entry, so the whole context, span id
  // included, is the root's again.
  EXPECT_EQ(current_span_context(), rc);
  // A null parent does not ask for a root; the constructor falls back to the current span, here
  // "worker".
  auto other_root = Span(Level::Info, "other", {}, nullptr);
  // A span made while "worker" is current is its child even when not entered.
  EXPECT_EQ(other_root.context()->trace_id, rc->trace_id);
}

TEST_F(ContextTest, TraceIdFieldIsKeptOnlyWhenValid) {
  const std::string valid = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    LogValue value;
    bool kept;
  };
  // Each value is tried with and without a parent. Quotes are stripped before the check, so the
  // quoted id passes, while 12345 turns into five digits and fails on length.
  const Case cases[] = {
      {"valid", valid, true},
      {"quoted", "\"" + valid + "\"", true},
      {"all zeros", std::string(32, '0'), false},
      {"upper case", "0123456789ABCDEF0123456789ABCDEF", false},
      {"31 digits", valid.substr(1), false},
      {"number", 12345, false},
  };
  for (const auto& c : cases) {
    // Without a parent: kept or new.
    Span root(Level::Info, "root", {{"trace_id", c.value}});
    if (c.kept) {
      EXPECT_EQ(root.context()->trace_id, valid) << c.name;
    } else {
      // Differing from the given id yet being well formed shows that a new id was generated, not
      // that the field was merely dropped.
      EXPECT_NE(root.context()->trace_id, valid) << c.name;
      EXPECT_TRUE(std::regex_match(root.context()->trace_id, kTraceId)) << c.name;
    }
    // With a parent: kept or inherited.
    Span parent(Level::Info, "parent");
    Span child(Level::Info, "child", {{"trace_id", c.value}}, &parent);
    // The parent was never entered and is passed explicitly; its generated id is what a rejected
    // field falls back to.
    EXPECT_EQ(child.context()->trace_id, c.kept ? valid : parent.context()->trace_id) << c.name;
  }
}

TEST_F(ContextTest, EventInsideWorkerSpan) {
  auto span = KZ_SPAN(Level::Info, "worker", {{"worker", "media-sync"}});
  KZ_EVENT(Level::Info, "app::task", {"message", "worker started"}, {"attempt", 2});
  ASSERT_EQ(capture->records.size(), 1u);
  const auto& r = capture->records.back();
  EXPECT_EQ(r.level, Level::Info);
  EXPECT_EQ(r.target, "app::task");
  EXPECT_EQ(r.module, "app::task");
  // Only the end of the path is compared, so the test does not depend on the folder layout above
  // the file.
  EXPECT_TRUE(r.file.ends_with("context_test.cpp"));
  EXPECT_FALSE(r.file.starts_with("/"));  // relative to the project folder
  EXPECT_GT(r.line, 0u);
  EXPECT_TRUE(r.had_fields);
  // Compared as text, which also pins the order of the keys and the spacing. The span's name fills
  // "event" because neither the span nor the event sets that field.
  EXPECT_EQ(r.message, R"({"attempt":2,"event":"worker","message":"worker started","worker":"media-sync"})");
}

TEST_F(ContextTest, FieldsOfEnclosingSpansInnerOverOuterEventOverAll) {
  auto outer = KZ_SPAN(Level::Info, "outer", {{"a", "outer"}, {"b", "outer"}, {"c", 1}});
  auto inner = KZ_SPAN(Level::Info, "inner", {{"b", "inner"}});
  // Recorded after the span was entered, yet still expected in the message, because fields are
  // gathered when the event is logged.
  inner.record("late", true);
  // The outer span gives a, b and c=1, the inner one replaces b and adds late, and the event
  // replaces c with "event" and supplies its own "event" value.
  KZ_EVENT(Level::Warn, "t", {"c", "event"}, {"event", "own_event"});
  EXPECT_EQ(last_message(),
            nlohmann::json::parse(R"({"a":"outer","b":"inner","c":"event","event":"own_event","late":true})"));
  // Outside every span: no event field is added.
  capture->records.clear();
}

TEST_F(ContextTest, EventOutsideSpansHasNoEventField) {
  KZ_EVENT(Level::Info, "t", {"k", "v"});
  EXPECT_EQ(last_message(), nlohmann::json::parse(R"({"k":"v"})"));
  // With no fields at all the message is still a JSON object.
  KZ_EVENT(Level::Info, "t");
  EXPECT_EQ(capture->records.back().message, "{}");
}

TEST_F(ContextTest, DisabledEventsEvaluateNothing) {
  capture->max = Level::Info;
  set_max_level(Level::Warn);
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  KZ_EVENT(Level::Info, "t", {"n", count()});  // above the facade's level
  set_max_level(Level::Trace);
  KZ_EVENT(Level::Debug, "t", {"n", count()});  // refused by the logger
  KZ_INFO("t", "n={}", count());
  // Only KZ_INFO passes both the facade's level and the logger, so count() runs once; the two
  // refused events must not call it.
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(capture->records.size(), 1u);
}

TEST_F(ContextTest, EnteringTheSameSpanTwicePushesTwoEntries) {
  Span s(Level::Info, "again");
  Span other(Level::Info, "other");
  EXPECT_FALSE(current_span_context());
  auto g1 = s.enter();
  auto g2 = other.enter();
  auto g3 = s.enter();
  EXPECT_EQ(current_span_context()->function, "again");
  // The stack holds again, other, again. Exiting g3 takes the last "again", so "other" is on top;
  // removing the first one would leave "again" current.
  g3.exit();
  EXPECT_EQ(current_span_context()->function, "other");
  g2.exit();
  EXPECT_EQ(current_span_context()->function, "again");
  g1.exit();
  EXPECT_FALSE(current_span_context());
  // Exiting out of order removes the span's own last entry, leaving the others.
  auto a = s.enter();
  auto b = other.enter();
  // The entry for a lies below the one for b, so it is removed from the middle and "other" stays
  // current.
  a.exit();
  EXPECT_EQ(current_span_context()->function, "other");
  b.exit();
  EXPECT_FALSE(current_span_context());
}

TEST_F(ContextTest, SpansAcrossThreads) {
  Span worker(Level::Info, "worker", {{"worker", "video-frames"}});
  // The context is fixed when the span is made, so the id can be read although this thread never
  // enters the span.
  const std::string trace = worker.context()->trace_id;
  std::vector<std::thread> threads;
  std::mutex m;
  std::vector<std::string> seen_traces;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      EXPECT_FALSE(current_span_context());  // a new thread is in no span
      // Entering the shared span puts an entry on this thread's own stack, which makes it the
      // parent of "job" and passes on its trace id.
      auto g = worker.enter();
      auto step = KZ_SPAN(Level::Info, "job", {{"job", t}});
      KZ_EVENT(Level::Info, "t", {"message", "tick"});
      std::lock_guard lock(m);
      seen_traces.push_back(current_span_context()->trace_id);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(current_span_context());  // this thread never entered
  ASSERT_EQ(capture->records.size(), 4u);
  // The threads may finish in any order, so the job numbers are compared as a set.
  std::set<int> jobs;
  for (const auto& r : capture->records) {
    const auto j = nlohmann::json::parse(r.message);
    EXPECT_EQ(j["worker"], "video-frames");
    EXPECT_EQ(j["event"], "job");
    jobs.insert(j["job"].get<int>());
  }
  EXPECT_EQ(jobs, (std::set<int>{0, 1, 2, 3}));
  for (const auto& s : seen_traces) EXPECT_EQ(s, trace);
}

TEST_F(ContextTest, HookSeesEnterExitAndClose) {
  // Static because the installed hook outlives this test and goes on using both variables when
  // later spans call it.
  static std::mutex m;
  static std::vector<std::pair<std::thread::id, std::optional<std::string>>> calls;
  set_context_hook([](const std::optional<SpanContext>& c) {
    std::lock_guard lock(m);
    calls.emplace_back(std::this_thread::get_id(), c ? std::optional(std::string(c->function)) : std::nullopt);
  });
  // The first hook stays, so this one must never run; any call to it fails the test.
  set_context_hook([](const std::optional<SpanContext>&) { ADD_FAILURE() << "second hook installed"; });
  // A new thread starts with an empty stack, so the sequence begins and ends with no current span.
  std::thread([] {
    {
      auto a = KZ_SPAN(Level::Info, "a");
      auto b = KZ_SPAN(Level::Info, "b");
    }
    // Taken only after the inner scope has ended: the exits call the hook, which locks m itself,
    // and holding it here would deadlock.
    std::lock_guard lock(m);
    std::vector<std::optional<std::string>> mine;
    for (const auto& [id, f] : calls)
      if (id == std::this_thread::get_id()) mine.push_back(f);
    // enter a, enter b, exit b (a current), close b, exit a (none), close a.
    const std::vector<std::optional<std::string>> expected = {"a", "b", "a", "a", std::nullopt, std::nullopt};
    EXPECT_EQ(mine, expected);
  }).join();
}

}  // namespace
}  // namespace kz::obs
