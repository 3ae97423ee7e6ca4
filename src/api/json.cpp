// The non-template parts of the record codec: type names and error texts,
// key matching, times, whole numbers and float widening.

#include "api/json.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "base/strings.h"

namespace api::detail {

namespace {

std::string demangle(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   &std::free);
  std::string text = status == 0 && name ? std::string(name.get()) : std::string(type.name());
  return base::ReplaceAll(std::move(text), "(anonymous namespace)::", "");
}

// The record's own name without its namespace ("Camera"), as the error
// messages name the record that holds a field.
std::string recordShortName(const std::type_info& type) {
  std::string name = demangle(type);
  const size_t templateStart = name.find('<');
  const size_t last = name.rfind("::", templateStart);
  return last == std::string::npos ? name : name.substr(last + 2);
}

// One unit of a key folded for comparison: ASCII letters in lower case, and
// the Kelvin sign and the long s as the ASCII letters they fold to; other
// bytes stand for themselves. Returns the number of bytes consumed.
size_t foldedUnit(std::string_view s, size_t i, char& unit) {
  const char c = s[i];
  if (c >= 'A' && c <= 'Z') {
    unit = static_cast<char>(c - 'A' + 'a');
    return 1;
  }
  if (s.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
    unit = 'k';
    return 3;
  }
  if (s.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
    unit = 's';
    return 2;
  }
  unit = c;
  return 1;
}

bool equalFoldKey(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    char x = 0;
    char y = 0;
    i += foldedUnit(a, i, x);
    j += foldedUnit(b, j, y);
    if (x != y) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

double widenFloat(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  double wide = 0;
  std::from_chars(buffer, written.ptr, wide);
  return wide;
}

std::string recordTypeName(const std::type_info& type) { return base::ReplaceAll(demangle(type), "::", "."); }

void DecodeState::save(base::Error error) {
  if (!firstError_) firstError_ = std::move(error);
}

std::string DecodeState::targetDescription(const std::string& targetType) const {
  if (record_ == nullptr) return "Go value of type " + targetType;
  return fmt::format("Go struct field {}.{} of type {}", recordShortName(*record_),
                     base::Join({fieldPath_.begin(), fieldPath_.end()}, "."), targetType);
}

void DecodeState::typeMismatch(std::string_view kind, const std::string& targetType) {
  if (firstError_) return;
  save(base::Error(fmt::format("json: cannot unmarshal {} into {}", kind, targetDescription(targetType))));
}

void DecodeState::numberMismatch(std::string_view literal, const std::string& targetType) {
  if (firstError_) return;
  save(base::Error(fmt::format("json: cannot unmarshal number {} into {}", literal, targetDescription(targetType))));
}

void DecodeState::unknownField(std::string_view key) {
  if (firstError_) return;
  save(base::Error("json: unknown field " + base::Quote(key)));
}

void DecodeState::stop(base::Error error) { firstError_ = std::move(error); }

int findField(const std::string_view* keys, size_t count, std::string_view key) {
  for (size_t i = 0; i < count; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < count; ++i) {
    if (equalFoldKey(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

bool decodeTime(std::string_view raw, base::Time& target, DecodeState& state) {
  if (raw == "null") return true;
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
    state.stop(base::Error("Time.UnmarshalJSON: input is not a JSON string"));
    return false;
  }
  auto parsed = base::ParseRFC3339Strict(raw.substr(1, raw.size() - 2));
  if (!parsed) {
    target = base::Time{};
    state.stop(parsed.error());
    return false;
  }
  target = *parsed;
  return true;
}

bool wholeNumber(std::string_view literal, int64_t& value) {
  const char* end = literal.data() + literal.size();
  const auto [ptr, ec] = std::from_chars(literal.data(), end, value);
  return ec == std::errc() && ptr == end;
}

bool wholeNumber(std::string_view literal, uint64_t& value) {
  const char* end = literal.data() + literal.size();
  const auto [ptr, ec] = std::from_chars(literal.data(), end, value);
  return ec == std::errc() && ptr == end;
}

}  // namespace api::detail
