/*
 * Checks the request body byte for byte and walks submit_feedback through its refusals, replies
 * and transport failures. The submit test runs against a loopback server whose handler reads two
 * local variables, so a case sets status and body there before it calls. The server's list of seen
 * requests grows over the whole test; the counts and the final checks on its first and last
 * entries rely on that.
 */
#include "feedback/feedback.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_http_server.hpp"

namespace kz::feedback {
namespace {

using namespace std::chrono_literals;
using net::testing::CannedResponse;
using net::testing::SeenRequest;
using net::testing::TestHttpServer;

TEST(FeedbackPayload, TrimsAndLeavesOutBlankFacts) {
  struct Case {
    FeedbackSubmitInput input;
    std::string want;
  };
  // Fields follow the order of FeedbackSubmitInput, from message to submission time. The second
  // case shows two rules side by side: the blank email drops out and the version is trimmed, while
  // " UA " and the date keep their spaces.
  const Case cases[] = {
      {{" Hello \n", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       R"({"source":"desktop","message":"Hello","path":"settings.help","userAgent":"","submittedAt":""})"},
      {{"Hi", "   ", " 1.3.0 ", "Debian 12", "m-1", " UA ", " 2026-01-01 "},
       R"({"source":"desktop","message":"Hi","appVersion":"1.3.0","osInfo":"Debian 12","machineId":"m-1",)"
       R"("path":"settings.help","userAgent":" UA ","submittedAt":" 2026-01-01 "})"},
      {{"x", "a@b.example", std::nullopt, "", std::nullopt, std::nullopt, std::nullopt},
       R"({"source":"desktop","message":"x","email":"a@b.example","path":"settings.help","userAgent":"","submittedAt":""})"},
  };
  // Compares whole strings, so the order of the keys counts too.
  for (const auto& c : cases) EXPECT_EQ(feedback_payload_json(c.input), c.want);
}

// Inputs and loopback replies to the request bytes or the exact error text.
TEST(FeedbackSubmit, RepliesAndErrors) {
  std::string reply_body;
  int reply_status = 200;
  // Captures by reference, so a change to the two variables above shapes the next reply.
  TestHttpServer server([&](const SeenRequest&) { return CannedResponse{reply_status, reply_body}; });
  const auto client = net::build_http_client({.timeout = 20s, .no_proxy = true});
  const FeedbackSubmitInput hello{"Hello", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt};
  struct Case {
    const char* name;
    FeedbackSubmitInput input;
    std::optional<std::string> base;
    int status;
    std::string body;
    std::optional<std::string> id;      // on success
    // Empty means the case must succeed; "?" accepts whatever error text comes, as long as it
    // isn't empty.
    std::string error;                  // on failure
    size_t requests;                    // requests the server saw for this case
  };
  const std::string base = server.base();
  // The first three cases must fail before a request goes out, hence 0 requests. In the second
  // both base and message are blank, and the error about the base wins because it is checked
  // first.
  const std::vector<Case> cases = {
      {"no base", hello, std::nullopt, 200, "", std::nullopt, "Feedback endpoint is not configured", 0},
      {"blank base before empty message", {" ", {}, {}, {}, {}, {}, {}}, "  ", 200, "", std::nullopt,
       "Feedback endpoint is not configured", 0},
      {"empty message", {" \n\t ", {}, {}, {}, {}, {}, {}}, base, 200, "", std::nullopt, "Message is empty", 0},
      {"code 200 with id", hello, base, 200, R"({"code":200,"message":"ok","data":{"feedbackId":"fb-9"}})", "fb-9", "", 1},
      {"code 0 without data", hello, base, 200, R"({"code":0,"message":"ok"})", std::nullopt, "", 1},
      {"code 500 without message", hello, base, 200, R"({"code":500,"message":"  "})", std::nullopt,
       "Feedback failed (code 500)", 1},
      {"code 401 with message", hello, base, 200, R"({"code":401,"message":" not allowed "})", std::nullopt,
       "not allowed", 1},
      {"status 502", hello, base, 502, "bad gateway", std::nullopt, "Feedback failed with status 502", 1},
      {"unreadable reply", hello, base, 200, "<html>", std::nullopt, "?", 1},
      {"unreachable", hello, std::string("http://127.0.0.1:1"), 200, "", std::nullopt, "?", 0},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    reply_status = c.status;
    reply_body = c.body;
    auto result = submit_feedback(c.input, c.base, client);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(result->feedback_id, c.id) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      if (c.error != "?") EXPECT_EQ(result.error(), c.error) << c.name;
      else EXPECT_FALSE(result.error().empty()) << c.name;
    }
    // seen() is cumulative, so the count is compared with the total before this case.
    EXPECT_EQ(server.seen().size(), seen + c.requests) << c.name;
    seen = server.seen().size();
  }
  // The refused cases sent nothing, so the first request seen comes from "code 200 with id".
  const auto first = server.seen().front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/v1/feedback");
  EXPECT_EQ(first.body, R"({"source":"desktop","message":"Hello","path":"settings.help","userAgent":"","submittedAt":""})");
  EXPECT_NE(first.head.find("Content-Type: application/json"), std::string::npos);

  // A base with a trailing slash keeps it: two slashes before "v1".
  reply_status = 200;
  reply_body = R"({"code":0,"message":""})";
  ASSERT_TRUE(submit_feedback(hello, base + "/", client));
  EXPECT_EQ(server.seen().back().target, "//v1/feedback");
}

}  // namespace
}  // namespace kz::feedback
