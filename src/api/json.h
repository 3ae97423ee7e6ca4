#pragma once

// The one JSON codec of the system: records described by a field table
// (api/fields.h) are written and read here, byte for byte the way the web
// interface and the peers expect them.
//
// Writing: compact; keys in field order; "<", ">" and "&" escaped as
// \u003c, \u003e and \u0026; invalid UTF-8 replaced by U+FFFD; floats in
// their shortest form (1.0 is written 1, 1e20 as 100000000000000000000);
// NaN and infinities cannot be written.
//
// Reading: only the first JSON value of the text counts, and a syntax error
// anywhere in it reads nothing; an empty text fails with "EOF". The value is
// then read into the target in document order, every occurrence of a
// repeated key included: null leaves records and plain values unchanged and
// empties lists, maps, optionals and JSON values; a list is read into the
// elements already there (and cut to the length read); keys find their field
// regardless of letter case, an exact match first. Strict reading fails on a
// key no field has, at any depth (json: unknown field "name"); lenient
// reading skips it. In both, a value of the wrong type leaves its field
// unchanged, the other fields are still read, and the first such error is
// returned; a time that does not parse stops the reading at once with its
// own error. A value read into an api::Json keeps a whole number that fits a
// signed 64-bit integer exactly and every other number as a double.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "api/fields.h"
#include "base/error.h"
#include "base/time.h"

namespace api {

// The first JSON value of the text, or the syntax error ("EOF" for a text
// without any value, "unexpected EOF" for one that ends inside it). Whole
// numbers that fit a signed 64-bit integer are exact, other numbers doubles;
// one too large for a double is null.
base::Result<Json> ParseJSON(std::string_view text);

// The JSON text of a value; fails on NaN and infinities
// ("json: unsupported value: NaN").
base::Result<std::string> TryEncodeJSON(const Json& value);

// The value as a JSON document (the same text as the value's own encoding
// below, for code that reads or changes the document first).
template <class T>
Json ToJSON(const T& value);

// Records and other values are written straight into the text, with no
// document in between.
template <class T>
base::Result<std::string> TryEncodeJSON(const T& value);

// Appends the JSON text of the value to out; on failure out holds the text
// up to the value that failed.
template <class T>
base::Status AppendJSON(std::string& out, const T& value);

// The JSON text of a value, for values that hold no NaN or infinity (one
// that does is written as null).
std::string EncodeJSON(const Json& value);
template <class T>
std::string EncodeJSON(const T& value);

// Reads the text of the first JSON value of text into target.
template <class T>
base::Status DecodeText(std::string_view text, T& target, bool strict);

// Reads a JSON value into target as if from its text.
template <class T>
base::Status FromJSON(const Json& json, T& target, bool strict) {
  return DecodeText(EncodeJSON(json), target, strict);
}

// Request bodies: unknown keys fail.
template <class T>
base::Status DecodeStrict(std::string_view text, T& target) {
  return DecodeText(text, target, true);
}

// Stored settings and peers' replies: unknown keys are skipped. On a type
// error the target holds everything that could be read; callers that keep
// defaults for the rest may ignore the error.
template <class T>
base::Status DecodeLenient(std::string_view text, T& target) {
  return DecodeText(text, target, false);
}

// ---------------------------------------------------------------------------
// Implementation.

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsNullableList : std::false_type {};
template <class T>
struct IsNullableList<NullableList<T>> : std::true_type {};

template <class T>
inline constexpr bool kIsList = IsVector<T>::value || IsNullableList<T>::value;

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Record = requires { T::jsonFields(); };

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
                  !std::is_same_v<T, wchar_t>;

template <class T>
inline constexpr bool kAlwaysFalse = false;

// A float carried as the double that has its shortest decimal form, so that
// 0.1f is written 0.1 rather than 0.10000000149011612.
double widenFloat(float value);

// Type names in error messages, spelled the way the messages have always
// read ("int", "[]string", "models.Camera").
std::string recordTypeName(const std::type_info& type);

template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_same_v<T, unsigned>) {
    return "uint";
  } else if constexpr (Integer<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return "time.Time";
  } else if constexpr (std::is_same_v<T, Json>) {
    return "interface {}";
  } else if constexpr (IsOptional<T>::value) {
    return "*" + typeName<typename T::value_type>();
  } else if constexpr (kIsList<T>) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else {
    return recordTypeName(typeid(T));
  }
}

// What a decode has met so far: the path of field keys down to the value
// being read (for messages), the first error, and whether the decode stops.
class DecodeState {
 public:
  explicit DecodeState(bool strict) : strict_(strict) {}

  bool strict() const { return strict_; }
  void save(base::Error error);
  // A value of the wrong JSON kind ("string", "number", "bool", "object",
  // "array").
  void typeMismatch(std::string_view kind, const std::string& targetType);
  // A number that does not fit the target (a fraction for a whole number,
  // out of range), shown as written.
  void numberMismatch(std::string_view literal, const std::string& targetType);
  void unknownField(std::string_view key);
  // An error that ends the decode: it is the result, whatever came before.
  void stop(base::Error error);

  struct Scope {
    const std::type_info* record;
    size_t depth;
  };
  Scope enterField(const std::type_info& record, std::string_view key) {
    Scope saved{record_, fieldPath_.size()};
    record_ = &record;
    fieldPath_.push_back(key);
    return saved;
  }
  void leaveField(Scope saved) {
    record_ = saved.record;
    fieldPath_.resize(saved.depth);
  }

  base::Status result() const {
    if (firstError_) return std::unexpected(*firstError_);
    return base::Ok();
  }

 private:
  std::string targetDescription(const std::string& targetType) const;

  bool strict_;
  const std::type_info* record_ = nullptr;
  std::vector<std::string_view> fieldPath_;
  std::optional<base::Error> firstError_;
};

// The reading position in the text of one JSON value that has passed the
// syntax check; the decoder walks it value by value.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // The first byte of the next value: '{', '[', '"', 't', 'f', 'n', or the
  // first byte of a number.
  char peek();
  // An object is read with enterObject() and then nextKey() before each
  // member's value, until nextKey() returns false at the closing brace.
  void enterObject();
  bool nextKey(std::string& key);
  // An array likewise with enterArray() and nextElement().
  void enterArray();
  bool nextElement();
  std::string readString();
  // The text of the next value, which is passed over.
  std::string_view skipValue();
  // The next value as a JSON value with doubles for numbers. A number too
  // large for a double is a type error; it leaves target unchanged, and is
  // null inside a list or an object.
  void readAny(Json& target, DecodeState& state);

 private:
  void skipSpace();
  // Passes the comma before the next member or element; false, with the
  // closing bracket passed, at the end.
  bool nextItem(char closing);

  std::string_view text_;
  size_t pos_ = 0;
};

// The text of the first JSON value of text, or its syntax error.
base::Result<std::string_view> firstValueText(std::string_view text);
// A byte as syntax errors quote it: 'x', '\n', '"', '\''.
std::string syntaxErrorChar(unsigned char c);

// A number's text as a whole number or float of the target's width; false
// when it is not one or does not fit.
bool wholeNumber(std::string_view literal, int64_t& value);
bool wholeNumber(std::string_view literal, uint64_t& value);
bool floatNumber(std::string_view literal, double& value);
bool floatNumber(std::string_view literal, float& value);

// Reads a time from the raw text of its JSON value (a string is parsed as
// written, escapes and all); false when the decode stops.
bool decodeTime(std::string_view raw, base::Time& target, DecodeState& state);

// Index of the field a key of the input belongs to: the field with exactly
// that key, else the first whose key matches without regard to case; -1
// when none does.
int findField(const std::string_view* keys, size_t count, std::string_view key);

template <class Fields>
constexpr auto fieldKeys(const Fields& fields) {
  return std::apply(
      [](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.key...}; }, fields);
}

template <class Fields, class Fn>
void visitField(const Fields& fields, size_t index, Fn&& fn) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((I == index ? (fn(std::get<I>(fields)), void()) : void()), ...);
  }(std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

template <class T>
bool isEmptyValue(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == 0;
  } else if constexpr (std::is_same_v<T, std::string> || kIsList<T> || IsStringMap<T>::value) {
    return value.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !value.has_value();
  } else if constexpr (std::is_same_v<T, Json>) {
    return value.is_null();
  } else {
    return false;  // times and records are always written
  }
}

inline Json::object_t::Container& objectEntries(Json& object) {
  return object.get_ref<Json::object_t&>();
}

template <class T>
Json recordToJSON(const T& record) {
  Json object = Json::object();
  auto& entries = objectEntries(object);
  constexpr auto fields = T::jsonFields();
  std::apply(
      [&](const auto&... field) {
        auto add = [&](const auto& f) {
          const auto& member = record.*(f.member);
          if ((f.options & kOmitEmpty) && isEmptyValue(member)) return;
          entries.emplace_back(std::string(f.key), ToJSON(member));
        };
        (add(field), ...);
      },
      fields);
  return object;
}

// Each decode function reads one value from the cursor into the target and
// returns false when the decode stops there.
template <class T>
bool decodeValue(Cursor& in, T& target, DecodeState& state);

template <class T>
void resetOnNull(T& target) {
  if constexpr (IsNullableList<T>::value) {
    target = T{};
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    target.clear();
  }
  // null leaves every other kind of value as it was.
}

template <class T>
void decodeLiteral(Cursor& in, T& target, DecodeState& state) {
  const char first = in.peek();
  if (first == 'n') {
    in.skipValue();
    resetOnNull(target);
  } else if (first == 't' || first == 'f') {
    if constexpr (std::is_same_v<T, bool>) {
      target = in.skipValue() == "true";
    } else {
      in.skipValue();
      state.typeMismatch("bool", typeName<T>());
    }
  } else if (first == '"') {
    if constexpr (std::is_same_v<T, std::string>) {
      target = in.readString();
    } else {
      in.skipValue();
      state.typeMismatch("string", typeName<T>());
    }
  } else {
    const std::string_view literal = in.skipValue();
    if constexpr (Integer<T>) {
      std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t> value = 0;
      if (wholeNumber(literal, value) && std::in_range<T>(value)) {
        target = static_cast<T>(value);
      } else {
        state.numberMismatch(literal, typeName<T>());
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      std::conditional_t<std::is_same_v<T, float>, float, double> value = 0;
      if (floatNumber(literal, value)) {
        target = value;
      } else {
        state.numberMismatch(literal, typeName<T>());
      }
    } else {
      state.typeMismatch("number", typeName<T>());
    }
  }
}

template <class T>
bool decodeRecord(Cursor& in, T& target, DecodeState& state) {
  constexpr auto fields = T::jsonFields();
  constexpr auto keys = fieldKeys(fields);
  in.enterObject();
  std::string key;
  while (in.nextKey(key)) {
    const int index = findField(keys.data(), keys.size(), key);
    if (index < 0) {
      if (state.strict()) state.unknownField(key);
      in.skipValue();
      continue;
    }
    bool going = true;
    visitField(fields, static_cast<size_t>(index), [&](const auto& field) {
      if (field.options & kWriteOnly) {
        in.skipValue();
        return;
      }
      const auto scope = state.enterField(typeid(T), field.key);
      going = decodeValue(in, target.*(field.member), state);
      state.leaveField(scope);
    });
    if (!going) return false;
  }
  return true;
}

// Entries already in the map stay unless the input names them; each named
// one is read into a fresh value.
template <class T>
bool decodeMap(Cursor& in, T& target, DecodeState& state) {
  in.enterObject();
  std::string key;
  while (in.nextKey(key)) {
    typename T::mapped_type item{};
    if (!decodeValue(in, item, state)) return false;
    target.insert_or_assign(key, std::move(item));
  }
  return true;
}

// Element i of the input is read into element i of the list, so that what
// an element leaves out keeps the value that stood there; the list ends up
// as long as the input.
template <class T>
bool decodeList(Cursor& in, T& target, DecodeState& state) {
  in.enterArray();
  size_t count = 0;
  while (in.nextElement()) {
    if (count == target.size()) target.emplace_back();
    if (!decodeValue(in, target[count], state)) return false;
    ++count;
  }
  target.erase(target.begin() + static_cast<std::ptrdiff_t>(count), target.end());
  if constexpr (IsNullableList<T>::value) target.markSet();
  return true;
}

template <class T>
bool decodeValue(Cursor& in, T& target, DecodeState& state) {
  if constexpr (std::is_same_v<T, base::Time>) {
    return decodeTime(in.skipValue(), target, state);
  } else if constexpr (std::is_same_v<T, Json>) {
    in.readAny(target, state);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (in.peek() == 'n') {
      in.skipValue();
      target.reset();
      return true;
    }
    if (!target) target.emplace();
    return decodeValue(in, *target, state);
  } else {
    static_assert(std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                      kIsList<T> || IsStringMap<T>::value || Record<T>,
                  "this type has no JSON form");
    const char first = in.peek();
    if (first == '{') {
      if constexpr (Record<T>) {
        return decodeRecord(in, target, state);
      } else if constexpr (IsStringMap<T>::value) {
        return decodeMap(in, target, state);
      } else {
        in.skipValue();
        state.typeMismatch("object", typeName<T>());
        return true;
      }
    }
    if (first == '[') {
      if constexpr (kIsList<T>) {
        return decodeList(in, target, state);
      } else {
        in.skipValue();
        state.typeMismatch("array", typeName<T>());
        return true;
      }
    }
    decodeLiteral(in, target, state);
    return true;
  }
}

// Writes JSON text at the end of out: the compact form, byte for byte what
// encoding the value's document gives.
struct TextWriter {
  std::string& out;
  bool nonFiniteAsNull;  // NaN and infinities: null, or an error
  std::optional<base::Error> error;

  bool writeJson(const Json& value);
  bool writeFloat(double value);
  void writeInteger(int64_t value);
  void writeInteger(uint64_t value);
  void writeString(std::string_view text);
  void writeTime(base::Time value);
  // `"key":`, after a comma unless it is the first.
  void writeKey(std::string_view key, bool first);
  // The same for a key known to need no escape.
  void writePlainKey(std::string_view key, bool first);
};

template <class T>
bool writeValue(TextWriter& w, const T& value);

// Whether a key is written as it is, between quotes (the keys of records
// are, so they are not looked at again for every record written).
constexpr bool isPlainKey(std::string_view key) {
  for (const char c : key) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

template <class T>
bool writeRecord(TextWriter& w, const T& record) {
  static constexpr auto fields = T::jsonFields();
  w.out += '{';
  bool first = true;
  bool ok = true;
  [&]<size_t... I>(std::index_sequence<I...>) {
    auto write = [&]<size_t K>(std::integral_constant<size_t, K>) {
      constexpr const auto& f = std::get<K>(fields);
      if (!ok) return;
      const auto& member = record.*(f.member);
      if ((f.options & kOmitEmpty) && isEmptyValue(member)) return;
      if constexpr (isPlainKey(f.key)) {
        w.writePlainKey(f.key, first);
      } else {
        w.writeKey(f.key, first);
      }
      first = false;
      ok = writeValue(w, member);
    };
    (write(std::integral_constant<size_t, I>{}), ...);
  }(std::make_index_sequence<std::tuple_size_v<std::remove_const_t<decltype(fields)>>>{});
  if (!ok) return false;
  w.out += '}';
  return true;
}

template <class T>
bool writeValue(TextWriter& w, const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return w.writeJson(value);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    w.out += "null";
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    w.out += value ? "true" : "false";
    return true;
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.writeInteger(static_cast<int64_t>(value));
    } else {
      w.writeInteger(static_cast<uint64_t>(value));
    }
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    return w.writeFloat(widenFloat(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return w.writeFloat(static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.writeString(std::string_view(value));
    return true;
  } else if constexpr (std::is_same_v<T, base::Time>) {
    w.writeTime(value);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (!value) {
      w.out += "null";
      return true;
    }
    return writeValue(w, *value);
  } else if constexpr (kIsList<T>) {
    if constexpr (IsNullableList<T>::value) {
      if (value.isNull()) {
        w.out += "null";
        return true;
      }
    }
    w.out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) w.out += ',';
      first = false;
      if (!writeValue(w, static_cast<const typename T::value_type&>(item))) return false;
    }
    w.out += ']';
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    w.out += '{';
    bool first = true;
    for (const auto& [key, item] : value) {
      w.writeKey(key, first);
      first = false;
      if (!writeValue(w, item)) return false;
    }
    w.out += '}';
    return true;
  } else if constexpr (Record<T>) {
    return writeRecord(w, value);
  } else {
    static_assert(kAlwaysFalse<T>, "this type has no JSON form");
  }
}

}  // namespace detail

template <class T>
base::Status AppendJSON(std::string& out, const T& value) {
  detail::TextWriter writer{out, false, std::nullopt};
  if (!detail::writeValue(writer, value)) return std::unexpected(*writer.error);
  return base::Ok();
}

template <class T>
base::Result<std::string> TryEncodeJSON(const T& value) {
  std::string out;
  if (auto written = AppendJSON(out, value); !written) return std::unexpected(written.error());
  return out;
}

template <class T>
std::string EncodeJSON(const T& value) {
  std::string out;
  detail::TextWriter writer{out, true, std::nullopt};
  if (!detail::writeValue(writer, value)) return "null";
  return out;
}

template <class T>
Json ToJSON(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return Json(nullptr);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json(value);
  } else if constexpr (detail::Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      return Json(static_cast<int64_t>(value));
    } else {
      return Json(static_cast<uint64_t>(value));
    }
  } else if constexpr (std::is_same_v<T, float>) {
    return Json(detail::widenFloat(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Json(static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Json(std::string(std::string_view(value)));
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return Json(base::FormatRFC3339Nano(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    return value ? ToJSON(*value) : Json(nullptr);
  } else if constexpr (detail::kIsList<T>) {
    if constexpr (detail::IsNullableList<T>::value) {
      if (value.isNull()) return Json(nullptr);
    }
    Json array = Json::array();
    auto& items = array.get_ref<Json::array_t&>();
    items.reserve(value.size());
    for (const auto& item : value) items.push_back(ToJSON(static_cast<const typename T::value_type&>(item)));
    return array;
  } else if constexpr (detail::IsStringMap<T>::value) {
    Json object = Json::object();
    auto& entries = detail::objectEntries(object);
    entries.reserve(value.size());
    for (const auto& [key, item] : value) entries.emplace_back(key, ToJSON(item));
    return object;
  } else if constexpr (detail::Record<T>) {
    return detail::recordToJSON(value);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "this type has no JSON form");
  }
}

template <class T>
base::Status DecodeText(std::string_view text, T& target, bool strict) {
  auto value = detail::firstValueText(text);
  if (!value) return std::unexpected(value.error());
  detail::DecodeState state(strict);
  detail::Cursor in(*value);
  detail::decodeValue(in, target, state);
  return state.result();
}

}  // namespace api
