/*
 * Tests the api JSON layer. ParseJSON turns text into api::Json with fixed error texts, and
 * EncodeJSON writes it back. DecodeStrict, DecodeLenient and DecodeText read text into records
 * described by jsonFields, while FromJSON and ToJSON move between records and parsed documents.
 * Tables of inputs with their expected errors or re-encoded JSON cover syntax errors, trailing
 * data, string and number round trips, nesting depth on a small stack, case-folded key matching,
 * numeric ranges, null handling, merging into values already set and lenient loading. The last
 * table reads model records both ways and compares one key written back.
 */
#include <pthread.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/json.h"
#include "models/app_settings.h"
#include "models/camera.h"
#include "models/cloud_media_metadata.h"
#include "models/location.h"
#include "records.h"
#include "support/time_zone.h"

namespace {

using apitest::Camera;
using apitest::Inner;

// Turns a status into "<ok>" or its message, so EXPECT_EQ compares plain text and prints it on
// failure.
std::string errorOf(const base::Status& status) { return status ? std::string("<ok>") : status.error().message(); }

TEST(JsonParse, SyntaxErrorsReadLikeTheDecoderAlwaysReported) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Empty or blank text gives "EOF" and a value cut short gives "unexpected EOF"; every other
  // error names the offending character and what the parser expected there. In "[01]" the number
  // ends at the leading 0, so '1' is met where a comma or ']' must follow.
  const std::vector<Case> cases = {
      {"", "EOF"},
      {" \t\r\n ", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"a":)", "unexpected EOF"},
      {R"("abc)", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {"\"a\x01\"", R"(invalid character '\x01' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"\xc3\xa9", R"(invalid character 'Ã' looking for beginning of value)"},
  };
  for (const auto& c : cases) {
    auto parsed = api::ParseJSON(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
}

TEST(JsonParse, OnlyTheFirstValueCounts) {
  struct Case {
    std::string text;
    std::string json;
  };
  // Parsing stops after the first complete value and ignores what follows, so "0123" reads as 0
  // and "truex" as true, unlike inside an array where the next character is checked.
  const std::vector<Case> cases = {
      {R"({"a":1} trailing garbage {)", R"({"a":1})"},
      {"123abc", "123"},
      {"[1][2]", "[1]"},
      {"truex", "true"},
      {"  null  x", "null"},
      {"0123", "0"},
  };
  for (const auto& c : cases) {
    auto parsed = api::ParseJSON(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(api::EncodeJSON(*parsed), c.json) << c.text;
  }
}

TEST(JsonParse, StringsAndNumbersRoundTrip) {
  struct Case {
    std::string text;
    std::string json;
  };
  // Broken surrogate escapes and bytes that are not UTF-8 each become U+FFFD, and '<' and '>' are
  // written escaped. 9223372036854775808 does not fit int64, so it becomes a double printed with
  // its shortest digits; 9007199254740993.0 has a fraction, so it becomes a double and rounds to
  // 2^53, 9007199254740992. 1e400 overflows to infinity, written as null, and 1e-400 underflows to
  // 0. A repeated key takes the last value but keeps the first key's position.
  const std::vector<Case> cases = {
      {R"("\ud83d\ude00 \u00e9 \/ \"")", R"("😀 é / \"")"},
      {R"("\ud800x")", "\"\uFFFDx\""},               // lone high surrogate
      {R"("\udc00\ud800")", "\"\uFFFD\uFFFD\""},     // reversed pair
      {R"("\ud800\u0041")", "\"\uFFFDA\""},         // a pair that is not one
      {"\"bad \xff\"", "\"bad \uFFFD\""},
      {R"("\u003cb\u003e")", R"("\u003cb\u003e")"},
      // Whole numbers that fit a signed 64-bit integer keep every digit; past
      // that, and with fractions or exponents, numbers are doubles with the
      // shortest digits.
      {"[9223372036854775807,-9223372036854775808,9007199254740993,-0]",
       "[9223372036854775807,-9223372036854775808,9007199254740993,-0]"},
      {"[9223372036854775808,-9223372036854775809,9007199254740993.0,9007199254740993e0]",
       "[9223372036854776000,-9223372036854776000,9007199254740992,9007199254740992]"},
      {"[1.0,1e2,-0.0,2.5E-3,1e400,-1e400,1e-400]", "[1,100,-0,0.0025,null,null,0]"},
      {R"({"k":1,"other":2,"k":3})", R"({"k":3,"other":2})"},
  };
  for (const auto& c : cases) {
    auto parsed = api::ParseJSON(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(api::EncodeJSON(*parsed), c.json) << c.text;
  }
}

// Runs fn on a thread with the stack size that threads get under tight
// limits (and that sanitizers shrink further), so deep nesting that
// recurses too far crashes the test instead of passing by luck.
void runOnStackOf(size_t bytes, const std::function<void()>& fn) {
  // Sets the stack size on the thread attributes; the body runs on that thread and never on the
  // test's own stack.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create needs, and
  // fn's address travels through the void* argument.
  auto call = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The const_cast only fits the void* parameter; fn is called, never changed.
  ASSERT_EQ(pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&fn)), 0);
  // Joining keeps fn and its captures alive until the body has finished.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// AddressSanitizer's red zones make every frame several times larger: the
// parser's frame per nesting level grows from about 450 bytes to 2.7 KB.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kFrameGrowth = 4;
#else
// Scales the test stack so that sanitizer builds keep the same margin per nesting level.
constexpr size_t kFrameGrowth = 1;
#endif

TEST(JsonParse, NestingHasALimitThatEveryThreadsStackHolds) {
  const int limit = 1000;
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 2 MiB, or 8 MiB under AddressSanitizer; at about 450 bytes a level, 1000 levels take roughly
  // 450 KB.
  runOnStackOf(kFrameGrowth * 2 * 1024 * 1024, [&] {
    auto parsed = api::ParseJSON(nested(limit));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(api::EncodeJSON(*parsed), nested(limit));

    // One level more than the limit must fail with the depth error rather than recurse further.
    auto tooDeep = api::ParseJSON(nested(limit + 1));
    ASSERT_FALSE(tooDeep);
    EXPECT_EQ(tooDeep.error().message(), "invalid character '[' exceeded max depth");

    // A free-form field of a record takes the same nesting.
    models::CloudMediaMetadata record;
    // The record's own braces add one level, so limit - 1 levels inside the field reach the limit
    // exactly. At limit levels inside, even lenient reading fails, since depth is a syntax error.
    EXPECT_TRUE(api::DecodeStrict(R"({"isMainCam":)" + nested(limit - 1) + "}", record));
    EXPECT_EQ(api::EncodeJSON(record.isMainCam), nested(limit - 1));
    auto deepField = api::DecodeLenient(R"({"isMainCam":)" + nested(limit) + "}", record);
    ASSERT_FALSE(deepField);
    EXPECT_EQ(deepField.error().message(), "invalid character '[' exceeded max depth");
  });
}

TEST(JsonDecodeStrict, UnknownKeysFailAtAnyDepth) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Unknown keys fail inside nested records too. In the last row the type error is reported, not
  // "zzz", because it comes first in the text; the field path joins the record names
  // ("Inner.inner.count").
  const std::vector<Case> cases = {
      {R"({"name":"A","bogus":1})", R"(json: unknown field "bogus")"},
      {R"({"inner":{"count":1,"bogus":2}})", R"(json: unknown field "bogus")"},
      {R"({"extra":{"tags":[],"deep":{"x":1}}})", R"(json: unknown field "deep")"},
      {R"({"inner":{"count":"x"},"zzz":1})", "json: cannot unmarshal string into Go struct field Inner.inner.count of type int"},
  };
  for (const auto& c : cases) {
    Camera camera;
    EXPECT_EQ(errorOf(api::DecodeStrict(c.text, camera)), c.message) << c.text;
  }
  // Lenient reading skips them.
  Camera camera;
  // Lenient reading skips unknown keys at every depth and still fills the known ones.
  EXPECT_TRUE(api::DecodeLenient(R"({"name":"A","extra":{"count":1,"deep":{"x":1}},"zzz":[1]})", camera));
  EXPECT_EQ(camera.name, "A");
  EXPECT_EQ(camera.extra->count, 1);
}

struct Ids {
  int id = 0;
  int ID = 0;
  std::string userName;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("id", &Ids::id), api::field("ID", &Ids::ID), api::field("userName", &Ids::userName)};
  }
};

TEST(JsonDecodeStrict, KeysMatchWithoutRegardToCaseExactMatchFirst) {
  struct Case {
    std::string text;
    int id;
    int ID;
    std::string userName;
  };
  // An exact key picks its field. Otherwise the first declared field whose name folds equal is
  // taken, so "Id" goes to id, not ID. Two spellings that fold to one field both write it, and the
  // later one stays.
  const std::vector<Case> cases = {
      {R"({"ID":5})", 0, 5, ""},
      {R"({"id":5})", 5, 0, ""},
      {R"({"Id":5})", 5, 0, ""},  // no exact match: the first folded one
      {R"({"USERNAME":"a"})", 0, 0, "a"},
      {R"({"userName":"a","USERNAME":"b"})", 0, 0, "b"},  // both land in the field, the last wins
      {"{\"u\xc5\xbf" "erName\":\"c\"}", 0, 0, "c"},       // long s folds to s
  };
  for (const auto& c : cases) {
    Ids ids;
    ASSERT_TRUE(api::DecodeStrict(c.text, ids)) << c.text;
    EXPECT_EQ(ids.id, c.id) << c.text;
    EXPECT_EQ(ids.ID, c.ID) << c.text;
    EXPECT_EQ(ids.userName, c.userName) << c.text;
  }
}

struct Numbers {
  // Every field starts at 7, so each failing case shows which fields kept their values.
  int64_t i = 7;
  int8_t small = 7;
  uint32_t u = 7;
  api::Int64 big = 7;
  uint64_t huge = 7;
  float f = 7;
  double d = 7;
  static constexpr auto jsonFields() {
    using api::field;
    return std::tuple{field("i", &Numbers::i),       field("small", &Numbers::small), field("u", &Numbers::u),
                      field("big", &Numbers::big),   field("huge", &Numbers::huge),   field("f", &Numbers::f),
                      field("d", &Numbers::d)};
  }
};

TEST(JsonDecodeStrict, WholeNumberFieldsTakeOnlyWholeNumbersThatFit) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The error repeats the number as written. 1e2 is refused for an int even though it is whole,
  // because of the exponent. 1e39 is past the largest float (about 3.4e38), and a JSON string or
  // bool is never turned into a number.
  const std::vector<Case> cases = {
      {R"({"i":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Numbers.i of type int"},
      {R"({"i":1e2})", "json: cannot unmarshal number 1e2 into Go struct field Numbers.i of type int"},
      {R"({"i":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Numbers.i of type int"},
      {R"({"small":300})", "json: cannot unmarshal number 300 into Go struct field Numbers.small of type int8"},
      {R"({"u":-1})", "json: cannot unmarshal number -1 into Go struct field Numbers.u of type uint"},
      {R"({"big":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Numbers.big of type int64"},
      {R"({"f":1e39})", "json: cannot unmarshal number 1e39 into Go struct field Numbers.f of type float32"},
      {R"({"d":1e400})", "json: cannot unmarshal number 1e400 into Go struct field Numbers.d of type float64"},
      {R"({"i":"1"})", "json: cannot unmarshal string into Go struct field Numbers.i of type int"},
      {R"({"d":true})", "json: cannot unmarshal bool into Go struct field Numbers.d of type float64"},
  };
  for (const auto& c : cases) {
    Numbers numbers;
    EXPECT_EQ(errorOf(api::DecodeStrict(c.text, numbers)), c.message) << c.text;
    // The checked fields are still 7 after each failure (f and huge are not checked).
    EXPECT_EQ(numbers.i, 7);
    EXPECT_EQ(numbers.small, 7);
    EXPECT_EQ(numbers.u, 7u);
    EXPECT_EQ(numbers.big, 7);
    EXPECT_EQ(numbers.d, 7);
  }

  Numbers numbers;
  // Each type's extreme values read exactly: int64 minimum, int8 -128, uint32 and uint64 maximum.
  ASSERT_TRUE(api::DecodeStrict(
      R"({"i":-9223372036854775808,"small":-128,"u":4294967295,"big":-9223372036854775808,"huge":18446744073709551615,"f":0.1,"d":3})",
      numbers));
  EXPECT_EQ(numbers.i, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(numbers.small, -128);
  EXPECT_EQ(numbers.u, 4294967295u);
  EXPECT_EQ(numbers.big, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(numbers.huge, std::numeric_limits<uint64_t>::max());
  // 0.1 is stored rounded to float, so it compares equal to 0.1f.
  EXPECT_EQ(numbers.f, 0.1f);
  EXPECT_EQ(numbers.d, 3.0);
}

// A record read from its text, from a parsed document (as the job files are
// read) or through a JSON value field, and written again, keeps every digit
// of its 64-bit whole numbers (unsigned ones up to the largest signed one
// when read through a document).
struct WideNumbers {
  int64_t nanos = 0;
  api::Int64 big = 0;
  uint64_t huge = 0;
  api::Json any;
  static constexpr auto jsonFields() {
    using api::field;
    return std::tuple{field("nanos", &WideNumbers::nanos), field("big", &WideNumbers::big),
                      field("huge", &WideNumbers::huge), field("any", &WideNumbers::any)};
  }
};

// Each text goes four ways: text to record to text, text to document to text, document to record
// to text, and record to document to text. All must match byte for byte. 9007199254740993 is 2^53
// + 1, which no double holds, so it survives only as an integer.
TEST(JsonRoundTrip, WholeNumbersOf64BitsKeepEveryDigit) {
  const std::vector<std::string> cases = {
      R"({"nanos":1700000000000000001,"big":1700000000000000001,"huge":1700000000000000001,"any":1700000000000000001})",
      R"({"nanos":9223372036854775807,"big":-9223372036854775808,"huge":9223372036854775807,"any":9223372036854775807})",
      R"({"nanos":-9223372036854775808,"big":9007199254740993,"huge":9007199254740993,"any":-9223372036854775808})",
      R"({"nanos":-1,"big":0,"huge":0,"any":[9007199254740993,{"n":-9007199254740993}]})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    WideNumbers fromText;
    ASSERT_TRUE(api::DecodeStrict(text, fromText));
    EXPECT_EQ(api::EncodeJSON(fromText), text);

    auto parsed = api::ParseJSON(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(api::EncodeJSON(*parsed), text);
    WideNumbers fromDocument;
    ASSERT_TRUE(api::FromJSON(*parsed, fromDocument, false));
    EXPECT_EQ(api::EncodeJSON(fromDocument), text);
    EXPECT_EQ(api::EncodeJSON(api::ToJSON(fromDocument)), text);
  }
}

TEST(JsonDecodeStrict, WrongTypesFailAndNameTheField) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Messages name the record and field; a list element's error names the element type (int, not
  // []int). Time fields give their own parse errors, and a top-level array read into a record is
  // reported against the value type.
  const std::vector<Case> cases = {
      {R"({"name":5})", "json: cannot unmarshal number into Go struct field Camera.name of type string"},
      {R"({"audio":"yes"})", "json: cannot unmarshal string into Go struct field Camera.audio of type bool"},
      {R"({"ports":{}})", "json: cannot unmarshal object into Go struct field Camera.ports of type []int"},
      {R"({"ports":[1,"2"]})", "json: cannot unmarshal string into Go struct field Camera.ports of type int"},
      {R"({"limits":[]})", "json: cannot unmarshal array into Go struct field Camera.limits of type map[string]int"},
      {R"({"limits":{"a":true}})", "json: cannot unmarshal bool into Go struct field Camera.limits of type int"},
      {R"({"inner":"x"})", "json: cannot unmarshal string into Go struct field Camera.inner of type apitest.Inner"},
      {R"({"extra":{"tags":[1]}})", "json: cannot unmarshal number into Go struct field Inner.extra.tags of type string"},
      {R"({"createdAt":5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"createdAt":"2025-13-01T00:00:00Z"})", R"(parsing time "2025-13-01T00:00:00Z": month out of range)"},
      {R"([1])", "json: cannot unmarshal array into Go value of type apitest.Camera"},
  };
  for (const auto& c : cases) {
    Camera camera;
    EXPECT_EQ(errorOf(api::DecodeStrict(c.text, camera)), c.message) << c.text;
  }
}

TEST(JsonDecodeStrict, NullLeavesValuesAndResetsListsMapsAndOptionals) {
  Camera camera;
  camera.name = "kept";
  camera.fps = 25;
  camera.createdAt = base::Now();
  camera.inner = Inner{3, {"t"}};
  camera.extra = Inner{4, {}};
  camera.ports = {554};
  camera.limits = {{"a", 1}};
  camera.note = "n";
  camera.raw = api::Json::array({1});
  const Camera before = camera;

  // A top-level null leaves the whole record as it was.
  ASSERT_TRUE(api::DecodeStrict("null", camera));
  EXPECT_EQ(api::EncodeJSON(camera), api::EncodeJSON(before));

  // Null for a string, number, time or nested record leaves it alone, while null for an optional,
  // list, map or JSON value resets it to empty.
  ASSERT_TRUE(api::DecodeStrict(
      R"({"name":null,"fps":null,"createdAt":null,"inner":null,"extra":null,"ports":null,"limits":null,"note":null,"raw":null})",
      camera));
  EXPECT_EQ(camera.name, "kept");
  EXPECT_EQ(camera.fps, 25);
  EXPECT_EQ(camera.createdAt, before.createdAt);
  EXPECT_EQ(camera.inner.count, 3);
  EXPECT_FALSE(camera.extra);
  EXPECT_TRUE(camera.ports.empty());
  EXPECT_TRUE(camera.limits.empty());
  EXPECT_FALSE(camera.note);
  EXPECT_TRUE(camera.raw.is_null());
}

TEST(JsonDecodeStrict, ValuesMergeIntoTheTarget) {
  // The zone sets the local offset to +07, which shows that the time is kept as an instant:
  // "10:04:05.5+07:00" comes out as 03:04:05.5Z.
  testsupport::ScopedTimeZone zone("<+07>-7");
  Camera camera;
  camera.id = "cam_1";
  camera.limits = {{"keep", 1}, {"change", 2}};
  camera.extra = Inner{4, {"old"}};
  camera.ports = {1, 2, 3};
  // Map keys merge into the existing map, the optional record merges into its present value (its
  // old tags stay), the list is replaced, and the JSON value keeps key order "b" then "a".
  ASSERT_TRUE(api::DecodeStrict(
      R"({"limits":{"change":5,"new":6},"extra":{"count":9},"ports":[7],"raw":{"b":1,"a":[1.5,"<"]},)"
      R"("createdAt":"2025-03-01T10:04:05.5+07:00","thumbnail":"ignored"})",
      camera));
  EXPECT_EQ(camera.id, "cam_1");
  EXPECT_EQ(camera.limits, (std::map<std::string, int>{{"keep", 1}, {"change", 5}, {"new", 6}}));
  EXPECT_EQ(camera.extra->count, 9);
  EXPECT_EQ(camera.extra->tags, std::vector<std::string>{"old"});
  EXPECT_EQ(camera.ports, std::vector<int>{7});
  EXPECT_EQ(api::EncodeJSON(camera.raw), R"({"b":1,"a":[1.5,"\u003c"]})");
  EXPECT_EQ(base::FormatRFC3339NanoUTC(camera.createdAt), "2025-03-01T03:04:05.5Z");
  EXPECT_EQ(camera.thumbnail, "");  // write-only: never read
}

TEST(JsonDecodeStrict, TheZeroTimeReadsBackAsZero) {
  Camera camera;
  camera.createdAt = base::Now();
  // The zero time's own text must read back as the zero value that base::IsZero recognises.
  ASSERT_TRUE(api::DecodeStrict(R"({"createdAt":"0001-01-01T00:00:00Z"})", camera));
  EXPECT_TRUE(base::IsZero(camera.createdAt));
}

TEST(JsonDecodeLenient, AWronglyTypedFieldKeepsItsValueWhileOthersLoad) {
  Camera camera;
  camera.fps = 15;
  camera.ports = {554};
  // Fields with the wrong type keep their old values while the others still load, and unknown keys
  // and nested unknowns are skipped.
  auto status = api::DecodeLenient(
      R"({"fps":"thirty","name":"Front","ports":"none","unknown":{"a":1},"inner":{"count":2,"more":1},"audio":true})",
      camera);
  // The first type error is reported so that a caller can log it; the
  // settings load ignores it.
  EXPECT_EQ(errorOf(status), "json: cannot unmarshal string into Go struct field Camera.fps of type int");
  EXPECT_EQ(camera.fps, 15);
  EXPECT_EQ(camera.ports, std::vector<int>{554});
  EXPECT_EQ(camera.name, "Front");
  EXPECT_EQ(camera.inner.count, 2);
  EXPECT_TRUE(camera.audio);

  // A syntax error loads nothing.
  Camera untouched;
  untouched.fps = 15;
  // With a syntax error fps keeps 15, although "fps":30 came before the break.
  EXPECT_EQ(errorOf(api::DecodeLenient(R"({"fps":30,"name":)", untouched)), "unexpected EOF");
  EXPECT_EQ(untouched.fps, 15);
}

TEST(JsonDecode, OtherTargetsThanRecords) {
  std::vector<Inner> list{{1, {}}};
  // Decoding a list fills its elements in turn, with case folding and strict unknown-key checks
  // inside each element.
  ASSERT_TRUE(api::DecodeStrict(R"([{"count":2},{"COUNT":3,"tags":["x"]}])", list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].count, 3);
  EXPECT_EQ(errorOf(api::DecodeStrict(R"([{"count":2,"x":1}])", list)), R"(json: unknown field "x")");

  std::map<std::string, std::optional<int>> map;
  // A null in a map of optionals stores an empty optional under its key; it does not drop the key.
  ASSERT_TRUE(api::DecodeStrict(R"({"a":1,"b":null})", map));
  EXPECT_EQ(map.at("a"), 1);
  EXPECT_FALSE(map.at("b"));

  api::Json any;
  ASSERT_TRUE(api::DecodeStrict(R"({"anything":[1,{"goes":true}]})", any));
  EXPECT_EQ(any["anything"][1]["goes"], true);

  int number = 1;
  // A plain int target reports its type against "Go value" because there is no field to name.
  EXPECT_EQ(errorOf(api::DecodeStrict(R"("1")", number)), "json: cannot unmarshal string into Go value of type int");

  Inner fromTree;
  // FromJSON reads straight from a built tree without any text.
  ASSERT_TRUE(api::FromJSON(api::Json{{"count", 5}, {"tags", {"a"}}}, fromTree, true));
  EXPECT_EQ(fromTree.count, 5);
}

// What a record reads from a text, strictly and leniently, and then writes
// back for one key ("<absent>" when the key is left out).
struct ReadBack {
  std::string strictError;
  std::string lenientError;
  std::string written;
};

template <class T>
ReadBack readBack(std::string_view text, std::string_view key) {
  // Each pass decodes into a fresh T and writes it with ToJSON; "<absent>" means the written
  // object has no such key, and a successful read leaves the error "".
  ReadBack result;
  std::string writtenStrict;
  for (const bool strict : {true, false}) {
    T record;
    const std::string error = errorOf(api::DecodeText(text, record, strict));
    const api::Json json = api::ToJSON(record);
    const auto found = json.find(key);
    const std::string written = found == json.end() ? "<absent>" : api::EncodeJSON(*found);
    (strict ? result.strictError : result.lenientError) = error == "<ok>" ? "" : error;
    (strict ? writtenStrict : result.written) = written;
  }
  // Lenient reading only skips unknown keys, so both passes must write the same value for the key.
  EXPECT_EQ(writtenStrict, result.written) << text;  // unknown keys never change what is read
  return result;
}

// Each case gives the reply text and the 400 message that clients have
// always received for the input: one case per kind of input that once read
// or wrote differently.
TEST(JsonReadBack, RecordsReadAndWriteTheirValuesTheWayClientsExpect) {
  // A local zone of +02 shows that times written with "Z" or with their own offset are never
  // turned into local time.
  testsupport::ScopedTimeZone zone("<+02>-2");
  using ReadFn = ReadBack (*)(std::string_view, std::string_view);
  const ReadFn camera = &readBack<models::Camera>;
  const ReadFn station = &readBack<models::Location>;
  const ReadFn settings = &readBack<models::AppSettings>;
  const std::string qrWidthType = " into Go struct field Camera.qrWidth of type int";
  const std::string notRFC3339 = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  struct Case {
    const char* what;
    ReadFn read;
    std::string text;
    std::string key;
    std::string strictError;
    std::string lenientError;
    std::string written;
  };
  // In these rows a time error wins over earlier unknown-key and type errors and stops the read,
  // so "name" is never filled. With a repeated key, strict reads stop at the unknown "zz" while
  // lenient reads go on to the bad second qrWidth, and qrWidth keeps 1 in both. 123456789e12 is
  // 1.23456789e20, below 1e21, so it is written without an exponent. Unknown keys are escaped when
  // they do not print, with \U and eight digits past the first plane. A list never given writes
  // null, while one given empty writes [].
  const std::vector<Case> cases = {
      {"the epoch is not the zero time", camera, R"({"createdAt":"1970-01-01T00:00:00Z"})", "createdAt", "", "",
       R"("1970-01-01T00:00:00Z")"},
      {"the zero time", camera, R"({"createdAt":"0001-01-01T00:00:00Z"})", "createdAt", "", "",
       R"("0001-01-01T00:00:00Z")"},
      {"year 1600", camera, R"({"createdAt":"1600-01-01T00:00:00Z"})", "createdAt", "", "",
       R"("1600-01-01T00:00:00Z")"},
      {"year 2300", camera, R"({"updatedAt":"2300-06-01T12:00:00.5Z"})", "updatedAt", "", "",
       R"("2300-06-01T12:00:00.5Z")"},
      {"year 9999", camera, R"({"createdAt":"9999-12-31T23:59:59.999999999Z"})", "createdAt", "", "",
       R"("9999-12-31T23:59:59.999999999Z")"},
      {"a received offset is kept", station, R"({"createdAt":"2024-01-02T03:04:05+07:00"})", "createdAt", "", "",
       R"("2024-01-02T03:04:05+07:00")"},
      {"a time error stops the read ahead of earlier errors", camera,
       R"({"zz":1,"qrWidth":"x","createdAt":"bad","name":"after"})", "name",
       R"(parsing time "bad")" + notRFC3339 + R"("bad" as "2006")", R"(parsing time "bad")" + notRFC3339 +
       R"("bad" as "2006")", R"("")"},
      {"a time is parsed as written, escapes and all, and zero when it fails", camera,
       R"({"createdAt":"2024-01-02T03:04:0\u0035Z"})", "createdAt",
       R"(parsing time "2024-01-02T03:04:0\\u0035Z")" + notRFC3339 + R"("0\\u0035Z" as "05")",
       R"(parsing time "2024-01-02T03:04:0\\u0035Z")" + notRFC3339 + R"("0\\u0035Z" as "05")",
       R"("0001-01-01T00:00:00Z")"},
      {"a time must follow RFC 3339 itself", camera, R"({"createdAt":"2024-01-02T03:04:05,5Z"})", "createdAt",
       R"(parsing time "2024-01-02T03:04:05,5Z" as "2006-01-02T15:04:05Z07:00": cannot parse "," as ".")",
       R"(parsing time "2024-01-02T03:04:05,5Z" as "2006-01-02T15:04:05Z07:00": cannot parse "," as ".")",
       R"("0001-01-01T00:00:00Z")"},
      {"a time must be a string", camera, R"({"createdAt":{}})", "createdAt",
       "Time.UnmarshalJSON: input is not a JSON string", "Time.UnmarshalJSON: input is not a JSON string",
       R"("0001-01-01T00:00:00Z")"},
      {"a float past 2^53 keeps its shortest digits", station, R"({"fePipX":12345678901234567890})", "fePipX", "", "",
       "12345678901234567000"},
      {"a float below 1e21 is written plain", station, R"({"fePipY":123456789e12})", "fePipY", "", "",
       "123456789000000000000"},
      {"negative zero", station, R"({"fePipWidth":-0})", "fePipWidth", "", "", "-0"},
      {"a repeated key is read every time: a bad first value fails", camera, R"({"qrWidth":"x","qrWidth":5})",
       "qrWidth", "json: cannot unmarshal string" + qrWidthType, "json: cannot unmarshal string" + qrWidthType, "5"},
      {"a repeated key is read every time: the first error counts", camera, R"({"qrWidth":1,"zz":2,"qrWidth":"x"})",
       "qrWidth", R"(json: unknown field "zz")", "json: cannot unmarshal string" + qrWidthType, "1"},
      {"a repeated list is read into the elements already there", camera,
       R"({"rois":[{"id":"a","name":"n"}],"rois":[{"id":"b"}]})", "rois", "", "",
       R"([{"id":"b","name":"n","type":"","points":null}])"},
      {"a fraction for a whole number is shown as written", camera, R"({"qrWidth":1.0})", "qrWidth",
       "json: cannot unmarshal number 1.0" + qrWidthType, "json: cannot unmarshal number 1.0" + qrWidthType, "0"},
      {"an exponent for a whole number is shown as written", camera, R"({"qrWidth":1E3})", "qrWidth",
       "json: cannot unmarshal number 1E3" + qrWidthType, "json: cannot unmarshal number 1E3" + qrWidthType, "0"},
      {"a float out of range is shown as written", camera, R"({"gopSeconds":1e400})", "gopSeconds",
       "json: cannot unmarshal number 1e400 into Go struct field Camera.gopSeconds of type float64",
       "json: cannot unmarshal number 1e400 into Go struct field Camera.gopSeconds of type float64", "<absent>"},
      {"a whole number out of range is shown as written", camera, R"({"qrWidth":-9223372036854775809})", "qrWidth",
       "json: cannot unmarshal number -9223372036854775809" + qrWidthType,
       "json: cannot unmarshal number -9223372036854775809" + qrWidthType, "0"},
      {"an unknown key escapes what does not print", camera, R"({"a\u00adb":1})", "id",
       R"(json: unknown field "a\u00adb")", "", R"("")"},
      {"an unknown key escapes a rune past the first plane", camera, R"({"\udb40\udc01x":1})", "id",
       R"(json: unknown field "\U000e0001x")", "", R"("")"},
      {"whole numbers are 64 bits wide", camera, R"({"qrWidth":2147483648})", "qrWidth", "", "", "2147483648"},
      {"past 64 bits a whole number fails", camera, R"({"targetFps":9223372036854775808})", "targetFps",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Camera.targetFps of type int",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Camera.targetFps of type int", "0"},
      {"a 64-bit field of its own kind", settings, R"({"organizationId":"1"})", "organizationId",
       "json: cannot unmarshal string into Go struct field AppSettings.organizationId of type int64",
       "json: cannot unmarshal string into Go struct field AppSettings.organizationId of type int64", "0"},
      {"a list never given is null", station, "{}", "cameraIds", "", "", "null"},
      {"a list given empty is empty", station, R"({"cameraIds":[]})", "cameraIds", "", "", "[]"},
      {"a region without points", camera, R"({"rois":[{"id":"r"}]})", "rois", "", "",
       R"([{"id":"r","name":"","type":"","points":null}])"},
      {"null lists in a map stay null", station, R"({"runtimeActiveModes":{"a":null,"b":[]}})", "runtimeActiveModes",
       "", "", R"({"a":null,"b":[]})"},
      {"settings without match fields", settings, R"({"language":"en"})", "itemMatchFields", "", "", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SCOPED_TRACE names the case, so a failed comparison shows which row it came from.
    const ReadBack got = c.read(c.text, c.key);
    EXPECT_EQ(got.strictError, c.strictError);
    EXPECT_EQ(got.lenientError, c.lenientError);
    EXPECT_EQ(got.written, c.written);
  }
}

}  // namespace
