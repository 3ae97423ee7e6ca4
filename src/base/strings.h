#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
// Unicode upper-casing, one code point at a time (simple case mapping);
// bytes that are no UTF-8 become U+FFFD.
std::string ToUpper(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool Contains(std::string_view s, std::string_view part);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
// At most maxBytes of the text, cut where no UTF-8 sequence is split, with
// "...(truncated)" after a cut: for quoting outside input in a log line or
// a message.
std::string Shorten(std::string_view s, size_t maxBytes);
// Text made safe inside HTML: & < > " ' become entities.
std::string EscapeHTML(std::string_view s);

// A byte count for people, in binary units with two decimals: "1023 B",
// "1.50 KB", "16.00 GB" (counts below 1024, negative ones included, as they
// are).
std::string FormatBytes(int64_t bytes);

// A double-quoted string literal with escapes: printable characters are kept
// as they are, '"' and '\\' and the usual control characters get a backslash,
// other characters that do not print (controls, format characters, spaces
// other than the ASCII one, unassigned code points) are written as \xhh,
// \uhhhh or \Uhhhhhhhh, and invalid bytes as \xhh.
std::string Quote(std::string_view s);

// Whether a character prints: letters, marks, numbers, punctuation, symbols
// and the ASCII space.
bool IsPrint(uint32_t rune);

// Length of the well-formed UTF-8 sequence at s[i] with its code point in
// rune, or 0 when the bytes there are not one (overlong forms, surrogates
// and values past U+10FFFF included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune);

// Appends the UTF-8 form of a code point.
void AppendRune(std::string& out, uint32_t rune);

// True when s is well-formed UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace base
