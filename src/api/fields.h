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
// std::vector<T>, std::map<std::string, T> and std::optional<T> of those.
// std::optional is what JSON null means: an empty optional is written as null,
// a null in the input empties it. Use std::optional<std::vector<T>> where a
// list must be able to be null rather than [].

#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

namespace api {

// Any JSON value; objects keep the order in which keys were inserted.
using Json = nlohmann::ordered_json;

enum FieldOption : unsigned {
  kPlain = 0,
  // Left out when empty: false, 0, "", an empty list or map, an empty
  // optional. (A time is never left out: the zero time is written.)
  kOmitEmpty = 1u << 0,
  // Written, never read: input for this key is ignored.
  kWriteOnly = 1u << 1,
};

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  unsigned options;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member, unsigned options = kPlain) {
  return Field<Record, Member>{key, member, options};
}

}  // namespace api
