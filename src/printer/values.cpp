/*
 * Turns loosely typed JSON values into numbers without throwing: each accessor checks the value's
 * kind, and a text must be a whole decimal or floating-point number, optionally signed, with
 * nothing before or after it, otherwise the result is 0.
 */
#include "printer/values.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace printer {

namespace {

int64_t truncated(double value) {
  // NaN gives 0, while doubles beyond the int64 range, infinities included, give the smallest
  // int64 instead of reaching the cast.
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0 || value < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// Drops one leading "+" (the parsers below take only "-").
bool dropPlusSign(std::string_view& text) {
  if (!text.starts_with('+')) return true;
  text.remove_prefix(1);
  // A second sign after the "+" is refused, so "+-5" gives 0 while "+5" gives 5.
  return !text.starts_with('-');
}

// A decimal whole number with an optional sign and nothing around it.
int64_t parseWhole(std::string_view text) {
  int64_t value = 0;
  if (!dropPlusSign(text) || text.empty()) return 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow (result_out_of_range) or trailing text such as "12abc" gives 0.
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

double parseFloat(std::string_view text) {
  double value = 0;
  if (!dropPlusSign(text) || text.empty()) return 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

}  // namespace

int64_t getInt64(const api::Json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) return truncated(value.get<double>());
  if (value.is_string()) return parseWhole(value.get<std::string>());
  return 0;
}

int64_t getInt(const api::Json& value) { return getInt64(value); }

double getFloat64(const api::Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return 0;
  return parseFloat(value.get<std::string>());
}

api::Json formatIdsForLog(const std::vector<int64_t>& ids) {
  if (ids.size() < 6) return api::Json(ids);
  api::Json shown = api::Json::array();
  // Here the first five become strings, unlike the short case, which keeps numbers.
  for (size_t i = 0; i < 5; ++i) shown.push_back(std::to_string(ids[i]));
  shown.push_back("...");
  return shown;
}

}  // namespace printer
