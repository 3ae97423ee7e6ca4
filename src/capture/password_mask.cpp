#include "capture/password_mask.h"

namespace capture {

namespace {

constexpr std::string_view kSchemeEnd = "://";

bool endsAddress(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\''; }

// Where the address that begins at start ends: at a blank, a quote, the next
// address or the end of the text. Passwords are typed by hand and often hold
// "@", "/" or ":" unescaped, so nothing inside the address ends it.
size_t addressEnd(std::string_view text, size_t start) {
  size_t end = start;
  while (end < text.size() && !endsAddress(text[end])) ++end;
  const size_t next = text.substr(start, end - start).find(kSchemeEnd);
  return next == std::string_view::npos ? end : start + next;
}

}  // namespace

std::string MaskPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t search = 0;
  while (true) {
    const size_t marker = text.find(kSchemeEnd, search);
    if (marker == std::string_view::npos) break;
    const size_t start = marker + kSchemeEnd.size();
    const size_t end = addressEnd(text, start);
    search = end > start ? end : start;
    const std::string_view address = text.substr(start, end - start);
    const size_t at = address.rfind('@');
    if (at == std::string_view::npos) continue;
    const size_t colon = address.substr(0, at).find(':');
    // A user name holds no "/": a colon after one belongs to a path or query.
    if (colon == std::string_view::npos || address.substr(0, colon).find('/') != std::string_view::npos) continue;
    out.append(text.substr(copied, start + colon + 1 - copied));
    out.append(kPasswordMask);
    copied = start + at;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace capture
