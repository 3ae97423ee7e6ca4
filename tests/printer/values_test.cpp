/*
 * Checks the printer helpers that turn decoded JSON values into whole numbers and floats, and the
 * shortening of identifier lists for logs, each against a table of JSON texts and expected
 * results.
 */
#include "printer/values.h"

#include <gtest/gtest.h>

#include <limits>

#include "api/json.h"

namespace {

// Numbers truncate toward zero, strings must be an optional sign followed by digits only, and
// every other value gives 0.
TEST(PrinterValues, WholeNumbersFromAnyDecodedValue) {
  struct Case {
    const char* json;
    int64_t expected;
  };
  const Case cases[] = {
      {"42", 42},
      {"3.9", 3},
      {"-3.9", -3},
      {"\"42\"", 42},
      {"\"-7\"", -7},
      {"\"+7\"", 7},
      {"\"3.9\"", 0},
      {"\"4x\"", 0},
      {"\"\"", 0},
      {"\" 4\"", 0},
      {"true", 0},
      {"null", 0},
      {"[1]", 0},
      {"{\"a\":1}", 0},
      {"\"+-1\"", 0},
      {"9007199254740993", 9007199254740993},  // whole numbers keep every digit
      {"9223372036854775808", std::numeric_limits<int64_t>::min()},  // a double, out of range
      {"\"9223372036854775807\"", 9223372036854775807},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const api::Json value = *api::ParseJSON(c.json);
    EXPECT_EQ(printer::getInt64(value), c.expected);
    // Each case expects getInt to agree with getInt64, including the values beyond 32 bits.
    EXPECT_EQ(printer::getInt(value), c.expected);
  }
  EXPECT_EQ(printer::getInt64(api::Json(int64_t{1} << 60)), int64_t{1} << 60);
}

TEST(PrinterValues, FloatsFromAnyDecodedValue) {
  struct Case {
    const char* json;
    double expected;
  };
  const Case cases[] = {{"1.5", 1.5},   {"2", 2},    {"\"2.25\"", 2.25}, {"\"-1e3\"", -1000},
                        {"\"abc\"", 0}, {"true", 0}, {"null", 0},        {"\"1.5 \"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Strings are read as whole floats, exponents included; a trailing space makes the result 0.
    EXPECT_DOUBLE_EQ(printer::getFloat64(*api::ParseJSON(c.json)), c.expected);
  }
}

TEST(PrinterValues, IdentifierListsForTheLogAreCutAfterFive) {
  // Up to five ids stay numbers; six or more become the first five as strings followed by "...".
  EXPECT_EQ(api::EncodeJSON(printer::formatIdsForLog({})), "[]");
  EXPECT_EQ(api::EncodeJSON(printer::formatIdsForLog({1, 2, 3, 4, 5})), "[1,2,3,4,5]");
  EXPECT_EQ(api::EncodeJSON(printer::formatIdsForLog({11, 12, 13, 14, 15, 16})), R"(["11","12","13","14","15","..."])");
  EXPECT_EQ(api::EncodeJSON(printer::formatIdsForLog({1, 2, 3, 4, 5, 6, 7, 8})), R"(["1","2","3","4","5","..."])");
}

}  // namespace
