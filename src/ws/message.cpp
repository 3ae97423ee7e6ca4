/*
 * Reads a Message's text value and masks the user information of URLs inside text, so that camera
 * passwords stay out of logs and error replies.
 */
#include <string_view>

#include "ws/ws.h"

namespace ws {

namespace {

// The characters a URL's user information may hold (unreserved,
// sub-delimiters, percent escapes and the colon between user and password).
bool isUserinfoChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%:").find(c) != std::string_view::npos;
}

}  // namespace

std::string Message::String() const {
  // A value that is not a string, such as a number or an object, gives "".
  if (!value.is_string()) return "";
  return value.get<std::string>();
}

std::string StripUserinfo(std::string_view text) {
  constexpr std::string_view kSchemeEnd = "://";
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t search = 0;
  while (true) {
    const size_t marker = text.find(kSchemeEnd, search);
    if (marker == std::string_view::npos) break;
    const size_t userStart = marker + kSchemeEnd.size();
    size_t userEnd = userStart;
    while (userEnd < text.size() && isUserinfoChar(text[userEnd])) ++userEnd;
    if (userEnd == userStart || userEnd >= text.size() || text[userEnd] != '@') {
      search = marker + 1;
      continue;
    }
    out.append(text.substr(copied, userStart - copied));
    out.append("***");
    copied = userEnd;
    search = userEnd + 1;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace ws
