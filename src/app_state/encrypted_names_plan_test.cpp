/*
 * Tests the plan decoder and the round trip through JSON. The first test runs a table of plan
 * texts and compares only whether each decodes, then looks at two decoded steps in full. The
 * second fixes the exact compact text of a plan and reads it back in two layouts.
 */
#include "app_state/encrypted_names_plan.hpp"

#include <gtest/gtest.h>

namespace kz::app {
namespace {

// Wraps step text in a valid plan, so that a failing row fails because of its step. Several steps
// are passed as one string with commas between them.
std::string plan_with(const std::string& steps) {
  return R"({"kind":"encrypted-names","steps":[)" + steps + "]}";
}

TEST(EncryptedNamesPlan, DecodesStepsByTable) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The ids 9223372036854775807 and 9223372036854775808 sit on either side of the int64 limit. The
  // row with a member given twice has to fail while parsing, since a parsed object holds each key
  // once.
  const Case cases[] = {
      {"empty steps", plan_with(""), true},
      {"file without locations", plan_with(R"({"kind":"file","from":"/a.kze","to":"/b.kze","location_ids":[]})"), true},
      {"cover with extra member", plan_with(R"({"kind":"cover","from":"x","to":"y","location_ids":[1]})"), true},
      {"members in any order", plan_with(R"({"to":"y","location_ids":[-1,9223372036854775807],"from":"x","kind":"file"})"), true},
      {"capital tag", plan_with(R"({"kind":"Cover","from":"x","to":"y"})"), false},
      {"unknown tag", plan_with(R"({"kind":"folder","from":"x","to":"y"})"), false},
      {"no tag", plan_with(R"({"from":"x","to":"y"})"), false},
      {"file without location_ids", plan_with(R"({"kind":"file","from":"x","to":"y"})"), false},
      {"cover without to", plan_with(R"({"kind":"cover","from":"x"})"), false},
      {"member twice", plan_with(R"({"kind":"cover","from":"x","from":"z","to":"y"})"), false},
      {"path not text", plan_with(R"({"kind":"cover","from":1,"to":"y"})"), false},
      {"location id too big", plan_with(R"({"kind":"file","from":"x","to":"y","location_ids":[9223372036854775808]})"), false},
      {"location id fraction", plan_with(R"({"kind":"file","from":"x","to":"y","location_ids":[1.5]})"), false},
      {"location id text", plan_with(R"({"kind":"file","from":"x","to":"y","location_ids":["1"]})"), false},
      {"step not an object", plan_with(R"("cover")"), false},
      {"one bad step spoils the plan", plan_with(R"({"kind":"cover","from":"a","to":"b"},{"kind":"x"})"), false},
      {"other kind of plan", R"({"kind":"other","steps":[]})", false},
      {"no steps", R"({"kind":"encrypted-names"})", false},
  };
  for (const Case& c : cases) {
    auto plan = decode_encrypted_names_plan(c.text);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The error is read
    // only when there is no plan, because error() needs a failed result.
    EXPECT_EQ(plan.has_value(), c.ok) << c.name << ": " << (plan ? "" : plan.error());
  }
  auto file = decode_encrypted_names_plan(plan_with(R"({"kind":"file","from":"/a","to":"/b","location_ids":[]})"));
  ASSERT_TRUE(file);
  // Variant equality compares the alternative as well as the members, so a cover with the same
  // paths would not match.
  EXPECT_EQ(file->steps.at(0), RenameStep(FileStep{"/a", "/b", {}}));
  auto cover = decode_encrypted_names_plan(plan_with(R"({"kind":"cover","from":"x","to":"y","location_ids":[1]})"));
  EXPECT_EQ(cover->steps.at(0), RenameStep(CoverStep{"x", "y"}));
}

TEST(EncryptedNamesPlan, WritesTagFirstAndReadsBackInOrder) {
  EncryptedNamesPlan plan;
  // The ids reach both integer branches of the decoder: -7 the signed one, 3 and the int64 maximum
  // the unsigned one. They are unsorted, so a change of order would show.
  plan.steps.push_back(FileStep{"/v/old name.kze", "/v/new.kze", {3, -7, 9223372036854775807}});
  plan.steps.push_back(CoverStep{"ab/cd/abcd.jpg.kze", "ab/cd/efgh.jpg.kze"});
  plan.steps.push_back(FileStep{"/v/ü.kze", "/v/u.kze", {}});
  const auto json = encrypted_names_plan_to_json(plan);
  EXPECT_EQ(json.dump(),
            R"({"kind":"encrypted-names","steps":[{"kind":"file","from":"/v/old name.kze","to":"/v/new.kze",)"
            R"("location_ids":[3,-7,9223372036854775807]},{"kind":"cover","from":"ab/cd/abcd.jpg.kze",)"
            R"("to":"ab/cd/efgh.jpg.kze"},{"kind":"file","from":"/v/ü.kze","to":"/v/u.kze","location_ids":[]}]})");
  // An indent of -1 gives compact text, 2 gives line breaks and indentation.
  for (int indent : {-1, 2}) {
    auto back = decode_encrypted_names_plan(json.dump(indent));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, plan);
  }
}

}  // namespace
}  // namespace kz::app
