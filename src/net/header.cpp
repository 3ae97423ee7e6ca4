/*
 * Keeps HTTP header fields as an ordered list of name-value pairs, with names stored in canonical
 * form and compared in any letter case through base::EqualFold. Every lookup scans the whole list.
 * Add always appends, while Set keeps the first match's position and drops the later ones.
 */
#include "net/header.h"

#include <algorithm>

#include "base/strings.h"

namespace net {

namespace {

// Characters allowed in a header name (RFC 7230 token). A name with anything
// else is left as given, the way the canonical form is defined.
bool isTokenChar(char c) {
  // ASCII only: any byte above 127 is no token character, so a name holding one keeps its
  // spelling.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

// "content-TYPE" becomes "Content-Type". A digit ends the capital, so "x-b3-traceid" becomes
// "X-B3-Traceid". "content type" is returned unchanged, because of the space.
std::string Header::Canonical(std::string_view name) {
  std::string out(name);
  if (!std::all_of(out.begin(), out.end(), isTokenChar)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (base::EqualFold(key, name)) return value;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : entries_) {
    if (base::EqualFold(key, name)) values.push_back(value);
  }
  return values;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return base::EqualFold(e.first, name); });
}

bool Header::HasToken(std::string_view name, std::string_view token) const {
  for (const Entry& e : entries_) {
    if (!base::EqualFold(e.first, name)) continue;
    // Commas inside quotes are not treated apart. "keep-alive, Upgrade" splits into two parts that
    // are trimmed, so the token "upgrade" matches.
    for (const std::string& part : base::Split(e.second, ",")) {
      if (base::EqualFold(base::TrimSpace(part), token)) return true;
    }
  }
  return false;
}

void Header::Set(std::string_view name, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return base::EqualFold(e.first, name); });
  if (it == entries_.end()) {
    entries_.emplace_back(Canonical(name), std::move(value));
    return;
  }
  // The first match keeps its place and its stored name, and only the matches after it are
  // removed.
  it->second = std::move(value);
  entries_.erase(std::remove_if(std::next(it), entries_.end(),
                                [&](const Entry& e) { return base::EqualFold(e.first, name); }),
                 entries_.end());
}

// An existing field of that name is neither merged nor replaced, so Values returns both.
void Header::Add(std::string_view name, std::string value) { entries_.emplace_back(Canonical(name), std::move(value)); }

void Header::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return base::EqualFold(e.first, name); });
}

}  // namespace net
