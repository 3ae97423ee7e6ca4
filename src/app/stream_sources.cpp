#include "app/stream_sources.h"

#include <algorithm>

namespace app {

namespace {

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

}  // namespace

bool IsPlainStreamAddress(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](char c) { return c == '#' || isControl(c); })) return false;
  // A password may hold a blank: it cannot end the address there.
  size_t blanksFrom = 0;
  if (const size_t slashes = url.find("://"); slashes != std::string_view::npos) {
    const std::string_view authority = url.substr(slashes + 3, url.find_first_of("/?", slashes + 3) - slashes - 3);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) blanksFrom = slashes + 3 + at;
  }
  return url.find(' ', blanksFrom) == std::string_view::npos;
}

}  // namespace app
