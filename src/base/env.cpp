#include "base/env.h"

#include <cstdlib>

namespace base {

std::optional<std::string> LookupEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string Getenv(const char* name) { return LookupEnv(name).value_or(""); }

std::string GetenvOr(const char* name, std::string_view fallback) {
  std::string value = Getenv(name);
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace base
