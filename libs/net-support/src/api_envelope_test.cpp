/*
 * Checks both envelope parsers against literal JSON texts, accepted and refused, including the
 * difference between a missing, a null and a wrongly typed field.
 */
#include "net-support/api_envelope.hpp"

#include <gtest/gtest.h>

namespace kz::net {
namespace {

TEST(ApiEnvelope, ParsesByTable) {
  struct Case {
    const char* body;
    bool ok;
    std::optional<uint64_t> code;
    const char* message;
    bool has_data;
  };
  // A null or missing code reads as no value, while 0 stays a real code. An empty array still
  // counts as data; only null or a missing key means none.
  const Case cases[] = {
      {R"({"code":null,"message":"m"})", true, std::nullopt, "m", false},
      {R"({"message":"m"})", true, std::nullopt, "m", false},
      {R"({"code":7,"message":"m","data":null})", true, 7, "m", false},
      {R"({"code":0,"message":"","data":{"x":1},"extra":[1,2]})", true, 0, "", true},
      {R"({"code":0,"message":"m","data":[]})", true, 0, "m", true},
      {R"({"code":-1,"message":"m"})", false, {}, "", false},
      {R"({"code":"1","message":"m"})", false, {}, "", false},
      {R"({"code":1})", false, {}, "", false},
      {R"({"code":1,"message":"a","message":"b"})", false, {}, "", false},
      {R"([1])", false, {}, "", false},
      {R"(<html>)", false, {}, "", false},
  };
  for (const Case& c : cases) {
    auto r = parse_api_envelope(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    // A refused body holds no envelope, so the remaining columns of its row are only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(r->code, c.code) << c.body;
    EXPECT_EQ(r->message, c.message) << c.body;
    EXPECT_EQ(r->data.has_value(), c.has_data) << c.body;
  }
}

TEST(ApiEnvelope, FeedbackData) {
  // Null and a missing key both give an empty id inside a successful result; the number 3 fails
  // the whole parse.
  EXPECT_EQ(parse_feedback_data(nlohmann::json::parse(R"({"feedbackId":"abc"})"))->feedback_id, "abc");
  EXPECT_FALSE(parse_feedback_data(nlohmann::json::parse(R"({"feedbackId":null})"))->feedback_id);
  EXPECT_FALSE(parse_feedback_data(nlohmann::json::parse(R"({})"))->feedback_id);
  EXPECT_FALSE(parse_feedback_data(nlohmann::json::parse(R"({"feedbackId":3})")));
}

}  // namespace
}  // namespace kz::net
