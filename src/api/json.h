#pragma once

// The one JSON codec of the system: records described by a field table
// (api/fields.h) are written and read here, byte for byte the way the web
// interface and the peers expect them.
//
// Writing: compact; keys in field order; "<", ">" and "&" escaped as
// \u003c, \u003e and \u0026; invalid UTF-8 replaced by U+FFFD; floats in
// their shortest form (1.0 is written 1); NaN and infinities cannot be
// written.
//
// Reading: only the first JSON value of the text counts; an empty text fails
// with "EOF"; null leaves records and plain values unchanged and empties
// lists, maps, optionals and JSON values; keys find their field regardless
// of letter case, an exact match first. Strict reading fails on a key no
// field has, at any depth (json: unknown field "name"); lenient reading
// skips it. In both, a value of the wrong type leaves its field unchanged,
// the other fields are still read, and the first such error is returned.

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
// without any value, "unexpected EOF" for one that ends inside it).
base::Result<Json> ParseJSON(std::string_view text);

// The JSON text of a value; fails on NaN and infinities
// ("json: unsupported value: NaN").
base::Result<std::string> TryEncodeJSON(const Json& value);

template <class T>
Json ToJSON(const T& value);

template <class T>
base::Result<std::string> TryEncodeJSON(const T& value) {
  return TryEncodeJSON(ToJSON(value));
}

// The JSON text of a value, for values that hold no NaN or infinity (one
// that does is written as null).
std::string EncodeJSON(const Json& value);
template <class T>
std::string EncodeJSON(const T& value) {
  return EncodeJSON(ToJSON(value));
}

template <class T>
base::Status FromJSON(const Json& json, T& target, bool strict);

// Request bodies: unknown keys fail.
template <class T>
base::Status DecodeStrict(std::string_view text, T& target) {
  auto json = ParseJSON(text);
  if (!json) return std::unexpected(json.error());
  return FromJSON(*json, target, true);
}

// Stored settings and peers' replies: unknown keys are skipped. On a type
// error the target holds everything that could be read; callers that keep
// defaults for the rest may ignore the error.
template <class T>
base::Status DecodeLenient(std::string_view text, T& target) {
  auto json = ParseJSON(text);
  if (!json) return std::unexpected(json.error());
  return FromJSON(*json, target, false);
}

// ---------------------------------------------------------------------------
// Implementation.

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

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

// A number as error messages show it.
std::string numberText(const Json& number);

// Type names in error messages, spelled the way the messages have always
// read ("int", "[]string", "models.Camera").
std::string recordTypeName(const std::type_info& type);

template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int>) {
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
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else {
    return recordTypeName(typeid(T));
  }
}

// What a decode has met so far: the path of field keys down to the value
// being read (for messages) and the first error.
class DecodeState {
 public:
  explicit DecodeState(bool strict) : strict_(strict) {}

  bool strict() const { return strict_; }
  void save(base::Error error);
  void typeMismatch(const Json& value, const std::string& targetType);
  // A number that does not fit the target (a fraction for a whole number,
  // out of range).
  void numberMismatch(const Json& value, const std::string& targetType);
  void unknownField(std::string_view key);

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
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) {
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

base::Status timeFromJSON(const Json& json, base::Time& target);

template <class T>
void decodeValue(const Json& json, T& target, DecodeState& state);

template <class T>
void decodeInteger(const Json& json, T& target, DecodeState& state) {
  if (json.is_number_unsigned()) {
    const auto value = json.get<uint64_t>();
    if (std::in_range<T>(value)) {
      target = static_cast<T>(value);
      return;
    }
  } else if (json.is_number_integer()) {
    const auto value = json.get<int64_t>();
    if (std::in_range<T>(value)) {
      target = static_cast<T>(value);
      return;
    }
  } else if (!json.is_number_float()) {
    state.typeMismatch(json, typeName<T>());
    return;
  }
  state.numberMismatch(json, typeName<T>());
}

bool fitsFloat(double value, bool single);

template <class T>
void decodeRecord(const Json& json, T& target, DecodeState& state) {
  if (!json.is_object()) {
    state.typeMismatch(json, typeName<T>());
    return;
  }
  constexpr auto fields = T::jsonFields();
  constexpr auto keys = fieldKeys(fields);
  for (auto it = json.begin(); it != json.end(); ++it) {
    const int index = findField(keys.data(), keys.size(), it.key());
    if (index < 0) {
      if (state.strict()) state.unknownField(it.key());
      continue;
    }
    visitField(fields, static_cast<size_t>(index), [&](const auto& field) {
      if (field.options & kWriteOnly) return;
      const auto scope = state.enterField(typeid(T), field.key);
      decodeValue(it.value(), target.*(field.member), state);
      state.leaveField(scope);
    });
  }
}

template <class T>
void decodeValue(const Json& json, T& target, DecodeState& state) {
  if constexpr (std::is_same_v<T, Json>) {
    target = json;
  } else if constexpr (IsOptional<T>::value) {
    if (json.is_null()) {
      target.reset();
      return;
    }
    if (!target) target.emplace();
    decodeValue(json, *target, state);
  } else if constexpr (IsVector<T>::value) {
    if (json.is_null()) {
      target.clear();
    } else if (!json.is_array()) {
      state.typeMismatch(json, typeName<T>());
    } else {
      T items;
      items.reserve(json.size());
      for (const Json& element : json) {
        typename T::value_type item{};
        decodeValue(element, item, state);
        items.push_back(std::move(item));
      }
      target = std::move(items);
    }
  } else if constexpr (IsStringMap<T>::value) {
    // Entries already in the map stay unless the input names them.
    if (json.is_null()) {
      target.clear();
    } else if (!json.is_object()) {
      state.typeMismatch(json, typeName<T>());
    } else {
      for (auto it = json.begin(); it != json.end(); ++it) {
        typename T::mapped_type item{};
        decodeValue(it.value(), item, state);
        target.insert_or_assign(it.key(), std::move(item));
      }
    }
  } else if (json.is_null()) {
    // null leaves every other kind of value as it was.
  } else if constexpr (std::is_same_v<T, bool>) {
    if (json.is_boolean()) {
      target = json.get<bool>();
    } else {
      state.typeMismatch(json, typeName<T>());
    }
  } else if constexpr (Integer<T>) {
    decodeInteger(json, target, state);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!json.is_number()) {
      state.typeMismatch(json, typeName<T>());
    } else if (!fitsFloat(json.get<double>(), std::is_same_v<T, float>)) {
      state.numberMismatch(json, typeName<T>());
    } else {
      target = static_cast<T>(json.get<double>());
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (json.is_string()) {
      target = json.get_ref<const std::string&>();
    } else {
      state.typeMismatch(json, typeName<T>());
    }
  } else if constexpr (std::is_same_v<T, base::Time>) {
    if (auto status = timeFromJSON(json, target); !status) state.save(status.error());
  } else if constexpr (Record<T>) {
    decodeRecord(json, target, state);
  } else {
    static_assert(kAlwaysFalse<T>, "this type has no JSON form");
  }
}

}  // namespace detail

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
  } else if constexpr (detail::IsVector<T>::value) {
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
base::Status FromJSON(const Json& json, T& target, bool strict) {
  detail::DecodeState state(strict);
  detail::decodeValue(json, target, state);
  return state.result();
}

}  // namespace api
