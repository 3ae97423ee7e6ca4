#pragma once

// The settings table: one text value per key.

#include <string>
#include <string_view>
#include <type_traits>

#include "api/json.h"
#include "base/error.h"

namespace db {

// The stored text of the key; a missing key fails with kErrNoRows.
base::Result<std::string> GetSettingText(std::string_view key);
// Inserts the key or replaces its value.
base::Status SetSettingText(std::string_view key, std::string_view value);
// Removes the key; a missing key is no error.
base::Status DeleteSetting(std::string_view key);

// Reads the key into target: a text target receives the stored text
// unchanged, any other target is decoded from it as JSON, leniently: unknown
// keys are ignored, a text that is not JSON leaves target as it was, and a
// wrongly typed field keeps its value while the others are read (the first
// such error is returned; the settings load ignores it).
template <class T>
base::Status GetSetting(std::string_view key, T& target) {
  auto text = GetSettingText(key);
  if (!text) return std::unexpected(text.error());
  if constexpr (std::is_same_v<T, std::string>) {
    target = std::move(*text);
    return base::Ok();
  } else {
    return api::DecodeLenient(*text, target);
  }
}

// Stores a text value unchanged and any other value as its JSON text. A value
// that cannot be encoded (a NaN) returns the encoding error and writes
// nothing: the stored value must not be replaced by a null.
template <class T>
base::Status SetSetting(std::string_view key, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return SetSettingText(key, std::string_view(value));
  } else {
    auto encoded = api::TryEncodeJSON(value);
    if (!encoded) return std::unexpected(encoded.error());
    return SetSettingText(key, *encoded);
  }
}

}  // namespace db
