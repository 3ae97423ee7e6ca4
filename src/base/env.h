#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The environment variable's value, or none when it is not set (an empty
// value is a value).
std::optional<std::string> LookupEnv(const char* name);

// The environment variable's value; empty when it is not set.
std::string Getenv(const char* name);

// The variable's value, or fallback when it is not set or empty.
std::string GetenvOr(const char* name, std::string_view fallback);

}  // namespace base
