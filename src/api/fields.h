#pragma once

// The per-record field table of the JSON codec (api/json.h).
//
// A record lists its JSON fields, in the order they are written, in a static
// member function:
//
//   struct Point {
//     double x = 0;
//     double y = 0;
//     static constexpr auto jsonFields() {
//       return std::tuple{api::field("x", &Point::x), api::field("y", &Point::y)};
//     }
//   };
//
// Supported member types: bool, the integer types, double, std::string,
// base::Time, api::Json (any JSON value), records with jsonFields(),
// std::vector<T>, api::NullableList<T>, std::map<std::string, T> and
// std::optional<T> of those. std::optional is what JSON null means: an empty
// optional is written as null, a null in the input empties it.
//
// Whole numbers are int64_t (named "int" in decode errors); a field the peers
// know as a 64-bit integer of its own kind is api::Int64 (named "int64").
//
// Lists: a std::vector is always written as a list ([] when empty); a
// NullableList is written as null until it is set (see below). Pick
// std::vector where a list is never null, NullableList where a list that was
// never given is null.

#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fields.h"

namespace api {

// Any JSON value; objects keep the order in which keys were inserted.
using Json = nlohmann::ordered_json;

// A whole number named "int64" in decode errors (int64_t is named "int").
using Int64 = long long;
static_assert(sizeof(Int64) == 8 && !std::is_same_v<Int64, int64_t>, "Int64 must be a type of its own");

// A list that can be null, the way a list that was never given is: an empty
// NullableList is null unless it was assigned a std::vector, read from a JSON
// list ([] included) or marked set; reading null, or assigning {}, makes it
// null again. A null list is written as null, any other as a JSON list ([]
// when empty). Otherwise it is a std::vector.
template <class T>
class NullableList : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  NullableList() = default;
  NullableList(std::vector<T> items) : std::vector<T>(std::move(items)), set_(true) {}

  bool isNull() const { return this->empty() && !set_; }
  // An empty list stays [] from now on.
  void markSet() { set_ = true; }

 private:
  bool set_ = false;
};

// The field table itself lives in base, below app, whose records use it too.
using base::Field;
using base::field;
using base::FieldOption;
using base::kOmitEmpty;
using base::kPlain;
using base::kWriteOnly;

}  // namespace api
