#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool Contains(std::string_view s, std::string_view part);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
// Text made safe inside HTML: & < > " ' become entities.
std::string EscapeHTML(std::string_view s);

// A double-quoted string literal with escapes; printable UTF-8 is kept as is,
// invalid bytes are written as \x escapes.
std::string Quote(std::string_view s);

// Length of the well-formed UTF-8 sequence at s[i] with its code point in
// rune, or 0 when the bytes there are not one (overlong forms, surrogates
// and values past U+10FFFF included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune);

// True when s is well-formed UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace base
