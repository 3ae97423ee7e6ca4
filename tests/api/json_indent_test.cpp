/*
 * Checks api::IndentJSON, which lays out compact JSON one key or value per line and adds a space
 * after each colon. Empty containers, scalars and the contents of strings are left as they are.
 */
#include "api/json_indent.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(IndentJSONTest, LaysOutCompactTextOneEntryPerLine) {
  struct Case {
    std::string compact;
    std::string indented;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"5", "5"},
      {R"({"a":[],"b":{},"c":[1,{"d":null}]})",
       "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": null\n    }\n  ]\n}"},
      // Brackets, commas, colons and escaped quotes inside texts stay as they are.
      {R"({"k,{}[]:":"v\"],{:\\"})", "{\n  \"k,{}[]:\": \"v\\\"],{:\\\\\"\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::IndentJSON(c.compact, "  "), c.indented) << c.compact;
  }
}

// The third argument is the depth the value already sits at. The opening bracket gets no prefix,
// inner lines get depth plus one units and the closing bracket gets depth units. With depth 1 and
// two spaces, members get four spaces and the closing brace two.
TEST(IndentJSONTest, AValueDeeperInATextIndentsItsInnerLinesFurther) {
  EXPECT_EQ(api::IndentJSON(R"({"a":[1],"b":{}})", "  ", 1), "{\n    \"a\": [\n      1\n    ],\n    \"b\": {}\n  }");
  EXPECT_EQ(api::IndentJSON("[]", "  ", 3), "[]");
}

}  // namespace
