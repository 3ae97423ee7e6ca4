/*
 * Checks the text that api::EncodeJSON and api::TryEncodeJSON produce for strings, numbers,
 * records, optional and nullable members, omit-empty fields, derived field tables and times.
 * Records describe themselves through a static jsonFields() tuple, and the order of that tuple
 * fixes the order of keys in the output. TryEncodeJSON reports non-finite numbers as an error with
 * a message. A value written directly must give exactly the same bytes as its api::Json document
 * from ToJSON. The time tests change the process zone through ScopedTimeZone, so their expected
 * offsets hold only inside that scope.
 */
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/json.h"
#include "records.h"
#include "support/time_zone.h"

namespace {

using apitest::Camera;
using apitest::Inner;

using testsupport::ScopedTimeZone;

// The std::string cases below convert implicitly to an api::Json document, so this helper tests
// the document writer rather than the writer for plain values.
std::string encode(const api::Json& value) { return api::EncodeJSON(value); }

TEST(JsonEncode, StringsAreEscapedForHtmlAndJavaScript) {
  struct Case {
    std::string text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {R"(<a href="https://x.vn/?a=1&b=2">Mở</a>)",
       R"("\u003ca href=\"https://x.vn/?a=1\u0026b=2\"\u003eMở\u003c/a\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"café 😀", "\"café 😀\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // Streams the expected text so that a failure names the case it came from.
    EXPECT_EQ(encode(c.text), c.json) << c.json;
  }
  // Keys are written the same way.
  api::Json object = api::Json::object();
  object["<k>"] = 1;
  EXPECT_EQ(encode(object), R"({"\u003ck\u003e":1})");
}

// Each double is written with the fewest digits that read back to the same value. Magnitudes from
// 1e-6 up to just below 1e21 are written in plain decimal and the rest in exponent form, so 1e20
// is written out in full while 1e21 becomes 1e+21, and 1e-6 stays 0.000001 while 1e-7 becomes
// 1e-7.
TEST(JsonEncode, FloatsInShortestForm) {
  struct Case {
    double value;
    std::string json;
  };
  // 12345678901234567890.0 needs only 17 significant digits, so the remaining places are written
  // as zeros. 9007199254740993 cannot be held in a double and is stored as 2^53, which is the
  // value written. Negative zero keeps its sign.
  const std::vector<Case> cases = {
      {1.0, "1"},
      {-0.0, "-0"},
      {0, "0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {123456789e12, "123456789000000000000"},
      {9007199254740993.0, "9007199254740992"},
      {-1234.5e10, "-12345000000000"},
      {0.000123, "0.000123"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-7, "-1.25e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::EncodeJSON(c.value), c.json) << c.json;
  }
  // A float is formatted at float precision: 0.1f gives 0.1 rather than the longer digits of its
  // widened double value, and FLT_MAX needs only 8 significant digits.
  EXPECT_EQ(api::EncodeJSON(0.1f), "0.1");
  EXPECT_EQ(api::EncodeJSON(16777216.0f), "16777216");
  EXPECT_EQ(api::EncodeJSON(FLT_MAX), "3.4028235e+38");
}

// 64-bit extremes keep every digit, so they are not passed through a double. One-byte integers are
// written as numbers, not characters, and bool is written as the JSON literal.
TEST(JsonEncode, IntegersKeepEveryDigit) {
  EXPECT_EQ(api::EncodeJSON(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(api::EncodeJSON(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(api::EncodeJSON(uint8_t{200}), "200");
  EXPECT_EQ(api::EncodeJSON(int8_t{-5}), "-5");
  EXPECT_EQ(api::EncodeJSON(true), "true");
}

// A NaN or infinite double inside a record makes TryEncodeJSON fail, with a message that names the
// value.
TEST(JsonEncode, NonFiniteNumbersCannotBeWritten) {
  struct Case {
    double value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::nan(""), "json: unsupported value: NaN"},
      {HUGE_VAL, "json: unsupported value: +Inf"},
      {-HUGE_VAL, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    Camera camera;
    camera.scale = c.value;
    auto encoded = api::TryEncodeJSON(camera);
    ASSERT_FALSE(encoded) << c.message;
    EXPECT_EQ(encoded.error().message(), c.message);
    // The plain writer, for values known to be finite, still gives valid JSON.
    EXPECT_TRUE(api::ParseJSON(api::EncodeJSON(camera)));
  }
}

// Keys follow the order of the jsonFields tuple, not alphabetical order, and the kWriteOnly
// thumbnail is written as well. An unset optional and a default api::Json are written as null and
// an empty vector as []. A default base::Time is written as the year-1 UTC time.
TEST(JsonEncode, RecordKeysInFieldOrderWithNullsAndEmptyLists) {
  EXPECT_EQ(api::EncodeJSON(Camera{}),
            R"({"id":"","name":"","fps":0,"scale":0,"audio":false,"createdAt":"0001-01-01T00:00:00Z",)"
            R"("inner":{"count":0,"tags":[]},"extra":null,"ports":[],"limits":{},"note":null,"raw":null,)"
            R"("thumbnail":""})");

  Camera camera;
  camera.id = "cam_1";
  camera.scale = 1.5;
  camera.extra = Inner{2, {"a", "b"}};
  // std::map orders its keys by byte value, so "Alpha" comes before "alpha", which comes before
  // "zeta", in the output.
  camera.limits = {{"zeta", 1}, {"Alpha", 2}, {"alpha", 3}};
  // An optional string that holds an empty value is written as "", not null.
  camera.note = "";
  // The parsed document keeps its own key order when written back, z before a.
  camera.raw = api::Json::parse(R"({"z":1,"a":[true,null]})");
  camera.thumbnail = "t.jpg";
  EXPECT_EQ(api::EncodeJSON(camera),
            R"({"id":"cam_1","name":"","fps":0,"scale":1.5,"audio":false,"createdAt":"0001-01-01T00:00:00Z",)"
            R"("inner":{"count":0,"tags":[]},"extra":{"count":2,"tags":["a","b"]},"ports":[],)"
            R"("limits":{"Alpha":2,"alpha":3,"zeta":1},"note":"","raw":{"z":1,"a":[true,null]},)"
            R"("thumbnail":"t.jpg"})");
}

// Every field except nullableList is marked kOmitEmpty, which shows which zero values count as
// empty.
struct Sparse {
  bool flag = false;
  int number = 0;
  double ratio = 0;
  std::string text;
  std::vector<int> list;
  std::map<std::string, std::string> map;
  std::optional<int> maybe;
  api::Json any;
  base::Time at;
  Inner inner;
  // Without kOmitEmpty, an unset optional list is written as null rather than left out.
  std::optional<std::vector<int>> nullableList;

  static constexpr auto jsonFields() {
    using api::field;
    using api::kOmitEmpty;
    return std::tuple{field("flag", &Sparse::flag, kOmitEmpty),     field("number", &Sparse::number, kOmitEmpty),
                      field("ratio", &Sparse::ratio, kOmitEmpty),   field("text", &Sparse::text, kOmitEmpty),
                      field("list", &Sparse::list, kOmitEmpty),     field("map", &Sparse::map, kOmitEmpty),
                      field("maybe", &Sparse::maybe, kOmitEmpty),   field("any", &Sparse::any, kOmitEmpty),
                      field("at", &Sparse::at, kOmitEmpty),         field("inner", &Sparse::inner, kOmitEmpty),
                      field("nullableList", &Sparse::nullableList)};
  }
};

// With kOmitEmpty, false, 0, an empty string, an empty list or map, an unset optional and a null
// document are left out. A zero time and a nested record are still written.
TEST(JsonEncode, OmitEmptyLeavesOutEmptyValuesButNeverTimesOrRecords) {
  EXPECT_EQ(api::EncodeJSON(Sparse{}),
            R"({"at":"0001-01-01T00:00:00Z","inner":{"count":0,"tags":[]},"nullableList":null})");

  Sparse full;
  full.flag = true;
  full.number = -1;
  full.ratio = -0.0;  // compares equal to zero: left out
  full.text = "x";
  full.list = {0};
  full.map = {{"k", ""}};
  full.maybe = 0;  // present, even though zero
  // An empty object is not null, so it is kept and written as {}.
  full.any = api::Json::object();
  // An engaged but empty vector is written as [] instead of null.
  full.nullableList = std::vector<int>{};
  EXPECT_EQ(api::EncodeJSON(full),
            R"({"flag":true,"number":-1,"text":"x","list":[0],"map":{"k":""},"maybe":0,"any":{},)"
            R"("at":"0001-01-01T00:00:00Z","inner":{"count":0,"tags":[]},"nullableList":[]})");
}

// Values are written straight into the text; their document (ToJSON),
// written in turn, gives the very same bytes, failures included.
TEST(JsonEncode, WritingAValueStraightGivesTheBytesOfItsDocument) {
  // Filled so that both writers see HTML characters, an invalid byte, U+2028, an exponent-form
  // double, a fractional time and a nested document holding -0.0 and 1e-7.
  Camera full;
  full.id = "cam <1> & \"q\"";
  full.name = "Cổng \xff\u2028";
  full.fps = -7;
  full.scale = 1e21;
  full.audio = true;
  full.createdAt = base::Time::FromUnix(1740798245, 123000000);
  full.inner = Inner{3, {"x", ""}};
  full.extra = Inner{};
  full.ports = {0, 65535};
  full.limits = {{"b", 2}, {"a", -1}};
  full.note = "note";
  full.raw = api::Json::parse(R"({"z":[1.5,-0.0,1e-7,{"k":null}],"a":"\u003c"})");
  full.thumbnail = "t";
  Sparse sparse;
  sparse.ratio = 0.1;
  sparse.maybe = 5;
  sparse.list = {1, 2};

  // Compares both writers in two ways. TryEncodeJSON must either succeed on both paths with equal
  // text or fail on both with equal messages, and EncodeJSON must also give equal text on both
  // paths. An ASSERT failure here returns only from the lambda.
  const auto same = [](const auto& value, const std::string& name) {
    SCOPED_TRACE(name);
    const auto direct = api::TryEncodeJSON(value);
    const auto viaDocument = api::TryEncodeJSON(api::ToJSON(value));
    ASSERT_EQ(direct.has_value(), viaDocument.has_value());
    if (direct) {
      EXPECT_EQ(*direct, *viaDocument);
    } else {
      EXPECT_EQ(direct.error().message(), viaDocument.error().message());
    }
    EXPECT_EQ(api::EncodeJSON(value), api::EncodeJSON(api::ToJSON(value)));
  };
  same(Camera{}, "an empty record");
  same(full, "a record with every kind of field");
  same(Sparse{}, "fields left out when empty");
  same(sparse, "fields present");
  same(std::vector<Camera>{full, Camera{}}, "a list of records");
  same(std::map<std::string, std::optional<Inner>>{{"<", Inner{1, {}}}, {"none", std::nullopt}}, "a map");
  same(api::NullableList<Inner>{}, "a null list");
  same(std::vector<float>{0.1f, 16777216.0f, -0.0f}, "floats");
  same(std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 0}, "whole numbers");
  same(std::vector<uint64_t>{std::numeric_limits<uint64_t>::max()}, "unsigned numbers");
  // Each failing case differs from the full record in one member: first a NaN scale, then a finite
  // scale with an infinity inside the raw document.
  Camera broken = full;
  broken.scale = std::nan("");
  same(broken, "a value that cannot be written");
  broken.scale = 0;
  broken.raw = api::Json::parse(R"({"a":1})");
  broken.raw["b"] = std::numeric_limits<double>::infinity();
  same(broken, "a document inside that cannot be written");
}

// NullableList keeps an empty list apart from an absent one. The default and reset states are
// written as null, while an assigned or grown list is written in brackets. Strict decoding of []
// or null restores the matching state.
TEST(JsonEncode, ANullableListIsNullUntilSet) {
  api::NullableList<int> list;
  EXPECT_EQ(api::EncodeJSON(list), "null");
  list = std::vector<int>{};
  EXPECT_EQ(api::EncodeJSON(list), "[]");
  // Assigning {} returns the list to its null state rather than leaving it holding an empty
  // vector.
  list = {};
  EXPECT_EQ(api::EncodeJSON(list), "null");
  list.push_back(1);
  EXPECT_EQ(api::EncodeJSON(list), "[1]");
  ASSERT_TRUE(api::DecodeStrict("[]", list));
  EXPECT_EQ(api::EncodeJSON(list), "[]");
  ASSERT_TRUE(api::DecodeStrict("null", list));
  EXPECT_EQ(api::EncodeJSON(list), "null");
}

// The field table names its members through BaseRecord member pointers, and DerivedRecord reuses
// that table unchanged.
struct BaseRecord {
  std::string id;
  base::Time createdAt;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("id", &BaseRecord::id), api::field("createdAt", &BaseRecord::createdAt)};
  }
};

struct DerivedRecord : BaseRecord {
  int size = 0;
  static constexpr auto jsonFields() {
    // std::tuple_cat places size ahead of the base fields, so size is written first.
    return std::tuple_cat(std::tuple{api::field("size", &DerivedRecord::size)}, BaseRecord::jsonFields());
  }
};

// Decoding accepts the keys in any order, while encoding follows the table order: size, id,
// createdAt.
TEST(JsonCodec, FieldsOfABaseRecordWorkInADerivedTable) {
  ScopedTimeZone zone("UTC0");
  DerivedRecord record;
  record.id = "p1";
  record.size = 3;
  EXPECT_EQ(api::EncodeJSON(record), R"({"size":3,"id":"p1","createdAt":"0001-01-01T00:00:00Z"})");

  DerivedRecord decoded;
  ASSERT_TRUE(api::DecodeStrict(R"({"id":"p2","size":4,"createdAt":"2025-01-02T03:04:05Z"})", decoded));
  EXPECT_EQ(decoded.id, "p2");
  EXPECT_EQ(decoded.size, 4);
  EXPECT_EQ(api::EncodeJSON(decoded), R"({"size":4,"id":"p2","createdAt":"2025-01-02T03:04:05Z"})");
}

// A time converted with Local() is written with the current zone's offset, or Z when the offset is
// zero. Trailing zeros are dropped from the fraction, and whole seconds get no fraction. A time
// taken straight from ParseRFC3339 keeps the offset it was written with. The zone strings are
// POSIX TZ rules, whose sign is the reverse of the offset: <+07>-7 is UTC+7, so 03:04:05Z becomes
// 10:04:05+07:00, and <-0330>3:30 moves 03:04:05.1Z back across midnight to 23:34:05.1.
TEST(JsonEncode, TimesCarryTheOffsetOfTheirZone) {
  struct Case {
    std::string zone;
    std::string text;
    bool local;  // shown in the local zone, as the times the service makes are
    std::string json;
  };
  const std::vector<Case> cases = {
      {"<+07>-7", "2025-03-01T03:04:05.123Z", true, R"("2025-03-01T10:04:05.123+07:00")"},
      {"<+07>-7", "2025-03-01T03:04:05Z", true, R"("2025-03-01T10:04:05+07:00")"},
      {"UTC0", "2025-03-01T03:04:05.000000001Z", true, R"("2025-03-01T03:04:05.000000001Z")"},
      {"<-0330>3:30", "2025-03-01T03:04:05.1Z", true, R"("2025-02-28T23:34:05.1-03:30")"},
      {"<+07>-7", "1969-12-31T23:59:59.5Z", true, R"("1970-01-01T06:59:59.5+07:00")"},
      // A time read from a text keeps the zone it named.
      {"<+07>-7", "2025-03-01T03:04:05.123Z", false, R"("2025-03-01T03:04:05.123Z")"},
      {"<+07>-7", "2025-03-01T03:04:05-03:30", false, R"("2025-03-01T03:04:05-03:30")"},
      {"<+07>-7", "0001-01-01T00:00:00Z", false, R"("0001-01-01T00:00:00Z")"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    auto time = base::ParseRFC3339(c.text);
    ASSERT_TRUE(time) << c.text;
    EXPECT_EQ(api::EncodeJSON(c.local ? time->Local() : *time), c.json) << c.zone << " " << c.text;
  }
  // base::Now() is expected in the local zone, so under UTC+7 its text ends with +07:00.
  ScopedTimeZone zone("<+07>-7");
  EXPECT_TRUE(api::EncodeJSON(base::Now()).ends_with("+07:00\"")) << api::EncodeJSON(base::Now());
}

}  // namespace
