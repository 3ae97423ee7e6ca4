#include "base/password_mask.h"

#include <algorithm>

namespace base {

namespace {

constexpr std::string_view kSchemeEnd = "://";

// A host begins with a letter, a digit or "[" (an IPv6 address); an "@"
// followed by anything else (a blank, as in FFmpeg's "[rtsp @ 0x55...]" log
// prefixes) does not end the user information.
bool beginsHost(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '[';
}

// The "@" that ends the user information of the address beginning at start: the
// last one before the next address (or the end of its line) that a host
// follows. Passwords are typed by hand and may hold anything, "@", "/", ":",
// blanks and quotes among it, so no other character ends the search early: a
// text that only looks like an address hides more than needed, never less.
// A line break does end it: log lines are masked one by one, and an "@" on a
// later line must not hide the lines between.
size_t userPartEnd(std::string_view text, size_t start) {
  const size_t limit = std::min(text.find(kSchemeEnd, start), std::min(text.find('\n', start), text.size()));
  for (size_t at = text.rfind('@', limit == 0 ? 0 : limit - 1); at != std::string_view::npos && at >= start;
       at = at == 0 ? std::string_view::npos : text.rfind('@', at - 1)) {
    if (at + 1 < limit && beginsHost(text[at + 1])) return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<AddressAuthority> FindAuthority(std::string_view address, std::string_view ends) {
  const size_t marker = address.find(kSchemeEnd);
  if (marker == std::string_view::npos) return std::nullopt;
  AddressAuthority authority;
  authority.start = marker + kSchemeEnd.size();
  authority.end = std::min(address.find_first_of(ends, authority.start), address.size());
  const size_t at = address.substr(authority.start, authority.end - authority.start).rfind('@');
  authority.host = at == std::string_view::npos ? authority.start : authority.start + at + 1;
  return authority;
}

std::string MaskPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t search = 0;
  while (true) {
    const size_t marker = text.find(kSchemeEnd, search);
    if (marker == std::string_view::npos) break;
    const size_t start = marker + kSchemeEnd.size();
    search = start;
    const size_t at = userPartEnd(text, start);
    if (at == std::string_view::npos) continue;
    const size_t colon = text.substr(start, at - start).find(':');
    // A user name holds no "/": a colon after one belongs to a path or query.
    if (colon == std::string_view::npos || text.substr(start, colon).find('/') != std::string_view::npos) continue;
    out.append(text.substr(copied, start + colon + 1 - copied));
    out.append(kPasswordMask);
    copied = at;
    search = at;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace base
