#pragma once

// The entries of a record's JSON field table: a key, the member it names and
// its options. api's JSON codec (api/json.h) reads and writes records through
// them; the table's rules are described in api/fields.h.

#include <string_view>

namespace base {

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

}  // namespace base
